#pragma once
// The steps of the PerformPrediction pipeline, which Server::handlePerformPredictionRequest runs
// in order: the status recorder around the response writer, the telemetry of the call (its span,
// the labeler its context carries, its metrics), the call of the operation through the
// middleware, and the writing of the operation's outcome.
//
// The free functions are safe to call from any number of threads at once; the recorder and the
// telemetry of a call belong to that call's thread. The labeler is safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/rest/http_middleware.h"
#include "pkg/rest/http_request.h"
#include "pkg/rest/http_response.h"
#include "pkg/rest/schema.h"
#include "pkg/rest/server_config.h"
#include "pkg/telemetry/telemetry.h"

namespace velmora::rest {

class Handler;
struct baseServer;

inline constexpr std::string_view kPerformPredictionName = "PerformPrediction";
inline constexpr std::string_view kPerformPredictionID = "performPrediction";
inline constexpr std::string_view kPerformPredictionSummary = "Perform preidction";

// Wraps a response writer for one request and remembers the status written through it (0 until
// one is). Not safe for concurrent use, like the writer it wraps.
class codeRecorder final : public ResponseWriter {
 public:
  explicit codeRecorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    w_.WriteHeader(status);
  }
  core::Error Write(std::string_view data) override { return w_.Write(data); }

  // The status written through the recorder, 0 until one is. Only WriteHeader sets it, so what
  // telemetry reports is what the writer was given.
  int status() const { return status_; }

 private:
  ResponseWriter& w_;
  int status_ = 0;
};

// The telemetry attributes of one request. Safe for concurrent use.
class Labeler {
 public:
  explicit Labeler(std::span<const telemetry::Attribute> attrs)
      : attrs_(attrs.begin(), attrs.end()) {}
  Labeler(const Labeler&) = delete;
  Labeler& operator=(const Labeler&) = delete;

  void Add(std::span<const telemetry::Attribute> attrs) EXCLUDES(mu_);
  // The attributes as a set (one value per key).
  telemetry::AttributeSet AttributeSet() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  telemetry::AttributeSet attrs_ GUARDED_BY(mu_);
};

// The labeler stored in ctx by the pipeline, or nullptr. The context shares its ownership, so the
// labeler stays usable for as long as the caller holds the result, even past the request.
std::shared_ptr<Labeler> LabelerFromContext(const core::Context& ctx);
// ctx with labeler stored in it; the returned context (and every context derived from it) shares
// the labeler's ownership.
core::Context ContextWithLabeler(const core::Context& ctx, std::shared_ptr<Labeler> labeler);

// A failure of one request, reported to telemetry after the answer: the pipeline's stage
// ("DecodeParams", "DecodeRequest", "CloseRequest", "EncodeResponse", "Internal") and the error.
struct StageFailure {
  std::string_view stage;
  core::Error err;
};

// The telemetry of one call of the operation, from the start of its span to the recording of its
// metrics. Not copyable; used on the request's thread only.
class OperationTelemetry {
 public:
  // Starts the server span "PerformPrediction" as a child of parent, with the operation's
  // attributes, and a labeler with the same attributes in the span's context. base must outlive
  // the object.
  OperationTelemetry(const baseServer& base, const core::Context& parent);
  OperationTelemetry(const OperationTelemetry&) = delete;
  OperationTelemetry& operator=(const OperationTelemetry&) = delete;

  // The operation context: the request context with the span and the labeler.
  const core::Context& ctx() const { return ctx_; }
  telemetry::Span& span() const { return *span_; }

  // Ends the call, once: reports failure when there is one, runs close_body when given (its
  // failure is reported as "CloseRequest"), records the request count and the duration in
  // milliseconds with the labeler's attributes and status (when not 0), and ends the span.
  void Finish(int status, const std::optional<StageFailure>& failure,
              const std::function<core::Error()>& close_body = {});

 private:
  void recordFailure(int status, const StageFailure& failure);

  const baseServer& base_;
  core::Context ctx_;
  telemetry::Span* span_;
  std::shared_ptr<Labeler> labeler_;
  std::chrono::steady_clock::time_point start_;
};

// The PerformPredictionParams held in a middleware record's parameters: Parameters is the value
// stored under ("parameters", "query") when there is one, else unset.
PerformPredictionParams unpackPerformPredictionParams(const MiddlewareParams& params);

// Calls the operation: through middleware when there is one (the last step calls the handler with
// the possibly changed record), else the handler directly with ctx. The request r is handed to
// the middleware and must outlive the call.
core::Result<PerformPredictionOK> CallPerformPrediction(
    const Handler& h, const Middleware& middleware, const core::Context& ctx,
    OptPredictionParameters&& body, PerformPredictionParams&& params, const Request& r);

// Answers the operation's outcome through w: a result with the success writer; an error that is
// or wraps an ErrorStatusCode with that record; the not-implemented sentinel through
// error_handler; any other error with the record h.NewError makes of it. Returns the failure to
// report, if any: "Internal" when the error-record writer returns an error (as it does for every
// status of 500 or above), "EncodeResponse" when the success writer fails, which error_handler is
// then also given unless the failure is ErrServerErrorResponse.
std::optional<StageFailure> EncodePerformPredictionOutcome(
    const Handler& h, const ErrorHandler& error_handler, const core::Context& ctx,
    const core::Result<PerformPredictionOK>& outcome, ResponseWriter& w, const Request& r,
    telemetry::Span& span);

}  // namespace velmora::rest
