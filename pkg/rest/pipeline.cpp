#include "pkg/rest/pipeline.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/rest/decode_request.h"
#include "pkg/rest/encode_response.h"
#include "pkg/rest/errors.h"
#include "pkg/rest/server.h"

namespace velmora::rest {
namespace {

const char kLabelerKey = 0;

constexpr std::string_view kOperationName = "PerformPrediction";
constexpr std::string_view kOperationID = "performPrediction";
constexpr std::string_view kOperationSummary = "Perform preidction";

const telemetry::Attribute kOperationAttrs[] = {
    telemetry::String("oas.operation", "performPrediction"),
    telemetry::String("http.request.method", "POST"),
    telemetry::String("http.route", "/api/v1/prediction"),
};

}  // namespace

void Labeler::Add(std::span<const telemetry::Attribute> attrs) {
  core::MutexLock lock(mu_);
  attrs_.insert(attrs_.end(), attrs.begin(), attrs.end());
}

telemetry::AttributeSet Labeler::AttributeSet() const {
  core::MutexLock lock(mu_);
  return telemetry::NewAttributeSet(attrs_);
}

std::shared_ptr<Labeler> LabelerFromContext(const core::Context& ctx) {
  // Contexts hold their values as const; the labeler itself was made mutable and is
  // synchronized, so handing it back mutable is sound.
  return std::const_pointer_cast<Labeler>(ctx.Value<Labeler>(&kLabelerKey));
}

PerformPredictionParams unpackPerformPredictionParams(const MiddlewareParams& params) {
  PerformPredictionParams out;
  if (const MiddlewareValue* v = params.Find(ParamKey{"parameters", "query"})) {
    if (auto* p = std::get_if<OptPredictionParameters>(v)) out.Parameters = *p;
  }
  return out;
}

core::Context ContextWithLabeler(const core::Context& ctx, std::shared_ptr<Labeler> labeler) {
  return core::WithValue(ctx, &kLabelerKey, std::move(labeler));
}

void Server::handlePerformPredictionRequest(bool escaped, ResponseWriter& w,
                                            const Request& r) const {
  codeRecorder rec(w);
  // Not a structured binding: lambdas below capture them, which clang 14 cannot do.
  std::pair<core::Context, telemetry::Span*> started =
      base.cfg.Tracer->Start(r.ctx, kOperationName, telemetry::SpanKind::kServer, kOperationAttrs);
  const core::Context& span_ctx = started.first;
  telemetry::Span* const span = started.second;
  // Owned by the context, not by this frame: a handler may keep the context past the request.
  const auto labeler = std::make_shared<Labeler>(kOperationAttrs);
  const core::Context ctx = ContextWithLabeler(span_ctx, labeler);
  const auto start = std::chrono::steady_clock::now();

  // At most one failure is reported per request, after the answer was written.
  std::optional<std::pair<std::string_view, core::Error>> failure;
  std::function<core::Error()> close_body;

  [&] {
    core::Result<PerformPredictionParams> params = decodePerformPredictionParams(escaped, r);
    if (!params.ok()) {
      core::Error err = NewParamsDecodeError(std::string(kOperationName), std::string(kOperationID),
                                             params.error());
      base.cfg.ErrorHandler(ctx, rec, r, err);
      failure.emplace("DecodeParams", std::move(err));
      return;
    }

    DecodedPerformPredictionRequest decoded = decodePerformPredictionRequest(r);
    if (decoded.Err) {
      core::Error err = NewRequestDecodeError(std::string(kOperationName),
                                              std::string(kOperationID), decoded.Err);
      base.cfg.ErrorHandler(ctx, rec, r, err);
      failure.emplace("DecodeRequest", std::move(err));
      return;
    }
    close_body = std::move(decoded.Close);

    auto call = [&]() -> core::Result<PredictionResult> {
      const Middleware& middleware = base.cfg.Middleware;
      if (!middleware) return h->PerformPrediction(ctx, decoded.Body, *params);
      MiddlewareRequest mreq;
      mreq.Context = ctx;
      mreq.OperationName = kOperationName;
      mreq.OperationSummary = kOperationSummary;
      mreq.OperationID = kOperationID;
      mreq.Body = std::move(decoded.Body);
      mreq.Params.Set(ParamKey{"parameters", "query"}, std::move(params->Parameters));
      mreq.Raw = &r;
      auto next = [this](MiddlewareRequest&& req) -> core::Result<MiddlewareResponse> {
        OptPredictionParameters body;
        if (auto* b = std::get_if<OptPredictionParameters>(&req.Body)) body = std::move(*b);
        PerformPredictionParams p = unpackPerformPredictionParams(req.Params);
        core::Result<PredictionResult> res = h->PerformPrediction(req.Context, body, p);
        if (!res.ok()) return res.error();
        return MiddlewareResponse{std::move(*res)};
      };
      core::Result<MiddlewareResponse> mres = middleware(std::move(mreq), next);
      if (!mres.ok()) return mres.error();
      if (auto* result = std::get_if<PredictionResult>(&mres->Result)) return std::move(*result);
      return core::New("middleware answered without a PredictionResult");
    };
    core::Result<PredictionResult> response = call();

    if (!response.ok()) {
      const core::Error& err = response.error();
      if (const ErrorStatusCode* status = core::As<ErrorStatusCode>(err)) {
        if (core::Error werr = encodeErrorResponse(*status, rec, *span)) {
          failure.emplace("Internal", std::move(werr));
        }
        return;
      }
      if (core::Is(err, ErrOperationNotImplemented)) {
        base.cfg.ErrorHandler(ctx, rec, r, err);
        return;
      }
      if (core::Error werr = encodeErrorResponse(h->NewError(ctx, err), rec, *span)) {
        failure.emplace("Internal", std::move(werr));
      }
      return;
    }
    if (core::Error err = encodePerformPredictionResponse(*response, rec, *span)) {
      failure.emplace("EncodeResponse", err);
      if (!core::Is(err, ErrServerErrorResponse)) base.cfg.ErrorHandler(ctx, rec, r, err);
    }
  }();

  const int status = rec.status;
  auto recordFailure = [&](std::string_view stage, const core::Error& err) {
    span->RecordError(err);
    if (status >= 100 && status <= 499) span->SetStatus(telemetry::StatusCode::kError, stage);
    telemetry::AttributeSet attrs = labeler->AttributeSet();
    if (status != 0) attrs.push_back(telemetry::Int("http.response.status_code", status));
    base.errors->Add(ctx, 1, attrs);
  };
  if (failure) recordFailure(failure->first, failure->second);
  if (close_body) {
    if (core::Error err = close_body()) recordFailure("CloseRequest", err);
  }
  {
    telemetry::AttributeSet attrs = labeler->AttributeSet();
    if (status != 0) {
      const telemetry::Attribute code = telemetry::Int("http.response.status_code", status);
      attrs.push_back(code);
      span->SetAttributes({&code, 1});
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1e6;
    base.requests->Add(ctx, 1, attrs);
    base.duration->Record(ctx, ms, attrs);
  }
  span->End();
}

}  // namespace velmora::rest
