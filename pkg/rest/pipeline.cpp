#include "pkg/rest/pipeline.h"

#include <utility>
#include <variant>

#include "pkg/rest/encode_response.h"
#include "pkg/rest/errors.h"
#include "pkg/rest/server.h"

namespace velmora::rest {
namespace {

const char kLabelerKey = 0;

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

core::Context ContextWithLabeler(const core::Context& ctx, std::shared_ptr<Labeler> labeler) {
  return core::WithValue(ctx, &kLabelerKey, std::move(labeler));
}

OperationTelemetry::OperationTelemetry(const baseServer& base, const core::Context& parent)
    : base_(base),
      // Owned by the context, not by this object: a handler may keep the context past the
      // request.
      labeler_(std::make_shared<Labeler>(kOperationAttrs)) {
  std::pair<core::Context, telemetry::Span*> started = base_.cfg.Tracer->Start(
      parent, kPerformPredictionName, telemetry::SpanKind::kServer, kOperationAttrs);
  span_ = started.second;
  ctx_ = ContextWithLabeler(started.first, labeler_);
  start_ = std::chrono::steady_clock::now();
}

void OperationTelemetry::recordFailure(int status, const StageFailure& failure) {
  span_->RecordError(failure.err);
  if (status >= 100 && status <= 499) {
    span_->SetStatus(telemetry::StatusCode::kError, failure.stage);
  }
  telemetry::AttributeSet attrs = labeler_->AttributeSet();
  if (status != 0) attrs.push_back(telemetry::Int("http.response.status_code", status));
  base_.errors->Add(ctx_, 1, attrs);
}

void OperationTelemetry::Finish(int status, const std::optional<StageFailure>& failure,
                                const std::function<core::Error()>& close_body) {
  if (failure) recordFailure(status, *failure);
  if (close_body) {
    if (core::Error err = close_body()) recordFailure(status, {"CloseRequest", std::move(err)});
  }
  telemetry::AttributeSet attrs = labeler_->AttributeSet();
  if (status != 0) {
    const telemetry::Attribute code = telemetry::Int("http.response.status_code", status);
    attrs.push_back(code);
    span_->SetAttributes({&code, 1});
  }
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
      1e6;
  base_.requests->Add(ctx_, 1, attrs);
  base_.duration->Record(ctx_, ms, attrs);
  span_->End();
}

PerformPredictionParams unpackPerformPredictionParams(const MiddlewareParams& params) {
  PerformPredictionParams out;
  if (const MiddlewareValue* v = params.Find(ParamKey{"parameters", "query"})) {
    if (auto* p = std::get_if<OptPredictionParameters>(v)) out.Parameters = *p;
  }
  return out;
}

core::Result<PerformPredictionOK> CallPerformPrediction(
    const Handler& h, const Middleware& middleware, const core::Context& ctx,
    OptPredictionParameters&& body, PerformPredictionParams&& params, const Request& r) {
  if (!middleware) return h.PerformPredictionOutcome(ctx, body, params);

  MiddlewareRequest req;
  req.Context = ctx;
  req.OperationName = kPerformPredictionName;
  req.OperationSummary = kPerformPredictionSummary;
  req.OperationID = kPerformPredictionID;
  req.Body = std::move(body);
  req.Params.Set(ParamKey{"parameters", "query"}, std::move(params.Parameters));
  req.Raw = &r;
  auto next = [&h](MiddlewareRequest&& req) -> core::Result<MiddlewareResponse> {
    OptPredictionParameters body;
    if (auto* b = std::get_if<OptPredictionParameters>(&req.Body)) body = std::move(*b);
    const PerformPredictionParams params = unpackPerformPredictionParams(req.Params);
    core::Result<PerformPredictionOK> res = h.PerformPredictionOutcome(req.Context, body, params);
    if (!res.ok()) return res.error();
    return MiddlewareResponse{std::move(*res)};
  };
  core::Result<MiddlewareResponse> res = middleware(std::move(req), next);
  if (!res.ok()) return res.error();
  if (auto* ok = std::get_if<PerformPredictionOK>(&res->Result)) return std::move(*ok);
  return core::New("middleware answered without a PredictionResult");
}

std::optional<StageFailure> EncodePerformPredictionOutcome(
    const Handler& h, const ErrorHandler& error_handler, const core::Context& ctx,
    const core::Result<PerformPredictionOK>& outcome, ResponseWriter& w, const Request& r,
    telemetry::Span& span) {
  if (outcome.ok()) {
    core::Error err = encodePerformPredictionResponse(*outcome, w, span);
    if (!err) return std::nullopt;
    // The status line is out already; the error handler can only add to a partial answer.
    if (!core::Is(err, ErrServerErrorResponse)) error_handler(ctx, w, r, err);
    return StageFailure{"EncodeResponse", std::move(err)};
  }

  const core::Error& err = outcome.error();
  core::Error werr;
  if (const ErrorStatusCode* record = core::As<ErrorStatusCode>(err)) {
    werr = encodeErrorResponse(*record, w, span);
  } else if (core::Is(err, ErrOperationNotImplemented)) {
    error_handler(ctx, w, r, err);
  } else {
    werr = encodeErrorResponse(h.NewError(ctx, err), w, span);
  }
  if (werr) return StageFailure{"Internal", std::move(werr)};
  return std::nullopt;
}

}  // namespace velmora::rest
