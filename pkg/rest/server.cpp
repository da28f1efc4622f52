#include "pkg/rest/server.h"

#include <optional>
#include <string>
#include <utility>

#include "pkg/rest/decode_request.h"
#include "pkg/rest/encode_response.h"
#include "pkg/rest/errors.h"
#include "pkg/rest/http_path.h"
#include "pkg/rest/http_status.h"
#include "pkg/rest/pipeline.h"

namespace velmora::rest {
namespace {

constexpr std::string_view kInstrumentationScope = "velmora/pkg/rest";
constexpr std::string_view kInstrumentationVersion = "semver:0.2.0";

// initOTEL: providers default to the process-wide ones.
void initOTEL(otelConfig& cfg) {
  if (cfg.TracerProvider == nullptr) cfg.TracerProvider = &telemetry::GetTracerProvider();
  if (cfg.MeterProvider == nullptr) cfg.MeterProvider = &telemetry::GetMeterProvider();
  cfg.Tracer = &cfg.TracerProvider->GetTracer(kInstrumentationScope, kInstrumentationVersion);
  cfg.Meter = &cfg.MeterProvider->GetMeter(kInstrumentationScope, kInstrumentationVersion);
}

}  // namespace

core::Result<PerformPredictionOK> Handler::PerformPredictionOutcome(
    const core::Context& ctx, const OptPredictionParameters& body,
    const PerformPredictionParams& params) const {
  core::Result<PredictionResult> res = PerformPrediction(ctx, body, params);
  if (!res.ok()) return res.error();
  return PerformPredictionOK(std::move(res).value());
}

core::Result<std::string> Handler::Ground(const core::Context&, std::string_view) const {
  return core::New("the ground is not served");
}

core::Result<std::unique_ptr<Server>> NewServer(const Handler& h,
                                                std::vector<ServerOptionPtr> opts) {
  baseServer b;
  b.cfg = NewServerConfig();
  for (const ServerOptionPtr& opt : opts) {
    if (opt) opt->applyServer(b.cfg);
  }
  initOTEL(b.cfg);

  auto requests = b.cfg.Meter->NewInt64Counter("rest.server.request_count",
                                               "Incoming request count total", "{count}");
  if (!requests.ok()) return requests.error();
  b.requests = *requests;
  auto errors =
      b.cfg.Meter->NewInt64Counter("rest.server.errors_count", "Incoming errors total", "{count}");
  if (!errors.ok()) return errors.error();
  b.errors = *errors;
  auto duration = b.cfg.Meter->NewFloat64Histogram("rest.server.duration",
                                                   "Incoming end to end duration", "ms");
  if (!duration.ok()) return duration.error();
  b.duration = *duration;

  return std::unique_ptr<Server>(new Server(h, std::move(b)));
}

void Server::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string scratch;  // only used (and allocated) for paths holding escapes
  RoutePath route = ResolveRoutePath(r.path, scratch);
  std::string_view elem = route.elem;

  const std::string& prefix = base.cfg.Prefix;
  if (!prefix.empty()) {
    if (!elem.starts_with(prefix)) {
      base.notFound(w, r);
      return;
    }
    elem.remove_prefix(prefix.size());
  }
  if (elem.empty()) {
    base.notFound(w, r);
    return;
  }
  if (elem == "/api/v1/prediction") {
    if (r.method == "POST") {
      handlePerformPredictionRequest(route.escaped, w, r);
    } else {
      base.notAllowed(w, r, "POST");
    }
    return;
  }
  if (elem == "/api/v1/ground" && h->ServesGround()) {
    if (r.method == "GET") {
      handleGroundRequest(w, r);
    } else {
      base.notAllowed(w, r, "GET");
    }
    return;
  }
  base.notFound(w, r);
}

void Server::handleGroundRequest(ResponseWriter& w, const Request& r) const {
  const telemetry::Attribute attrs[] = {telemetry::String("http.route", "/api/v1/ground")};
  auto [ctx, span] = base.cfg.Tracer->Start(r.ctx, "Ground", telemetry::SpanKind::kServer, attrs);
  core::Result<std::string> body = h->Ground(ctx, r.raw_query);
  if (body.ok()) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    span->SetStatus(telemetry::StatusCode::kOk, StatusText(200));
    (void)w.Write(*body);
  } else {
    // The prediction's error body: its records keep their status, anything else is a 500.
    (void)encodeErrorResponse(h->NewError(ctx, body.error()), w, *span);
  }
  span->End();
}

void Server::handlePerformPredictionRequest(bool escaped, ResponseWriter& w,
                                            const Request& r) const {
  codeRecorder rec(w);
  OperationTelemetry call(base, r.ctx);
  const core::Context& ctx = call.ctx();

  core::Result<PerformPredictionParams> params = decodePerformPredictionParams(escaped, r);
  if (!params.ok()) {
    core::Error err = NewParamsDecodeError(std::string(kPerformPredictionName),
                                           std::string(kPerformPredictionID), params.error());
    base.cfg.ErrorHandler(ctx, rec, r, err);
    call.Finish(rec.status(), StageFailure{"DecodeParams", std::move(err)});
    return;
  }

  DecodedPerformPredictionRequest body = decodePerformPredictionRequest(r);
  if (body.Err) {
    core::Error err = NewRequestDecodeError(std::string(kPerformPredictionName),
                                            std::string(kPerformPredictionID), body.Err);
    base.cfg.ErrorHandler(ctx, rec, r, err);
    call.Finish(rec.status(), StageFailure{"DecodeRequest", std::move(err)});
    return;
  }

  const core::Result<PerformPredictionOK> outcome = CallPerformPrediction(
      *h, base.cfg.Middleware, ctx, std::move(body.Body), std::move(*params), r);
  const std::optional<StageFailure> failure =
      EncodePerformPredictionOutcome(*h, base.cfg.ErrorHandler, ctx, outcome, rec, r, call.span());
  call.Finish(rec.status(), failure, body.Close);
}

}  // namespace velmora::rest
