#pragma once
// Pieces of the PerformPrediction pipeline that code outside the server can see: the status
// recorder around the response writer and the labeler that carries a request's telemetry
// attributes in its context.

#include <memory>
#include <span>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/rest/http_middleware.h"
#include "pkg/rest/http_response.h"
#include "pkg/rest/schema.h"
#include "pkg/telemetry/telemetry.h"

namespace velmora::rest {

// Wraps a response writer for one request and remembers the status written through it (0 until
// one is). Not safe for concurrent use, like the writer it wraps.
class codeRecorder final : public ResponseWriter {
 public:
  explicit codeRecorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    this->status = status;
    w_.WriteHeader(status);
  }
  core::Error Write(std::string_view data) override { return w_.Write(data); }

  int status = 0;

 private:
  ResponseWriter& w_;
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

// The PerformPredictionParams held in a middleware record's parameters: Parameters is the value
// stored under ("parameters", "query") when there is one, else unset.
PerformPredictionParams unpackPerformPredictionParams(const MiddlewareParams& params);

// The labeler stored in ctx by the pipeline, or nullptr. The context shares its ownership, so the
// labeler stays usable for as long as the caller holds the result, even past the request.
std::shared_ptr<Labeler> LabelerFromContext(const core::Context& ctx);
// ctx with labeler stored in it; the returned context (and every context derived from it) shares
// the labeler's ownership.
core::Context ContextWithLabeler(const core::Context& ctx, std::shared_ptr<Labeler> labeler);

}  // namespace velmora::rest
