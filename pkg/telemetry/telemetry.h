#pragma once
// Tracing and metrics interfaces with process-wide providers.
//
// The service records no telemetry: unless a program installs providers with SetTracerProvider /
// SetMeterProvider, the process-wide providers are inert. They accept every call, allocate nothing
// and record nothing, so instrumented code pays almost nothing for its calls. Code that is
// instrumented talks only to these interfaces, so a real exporter can be plugged in later without
// touching it.
//
// Every interface here is safe for concurrent use without external synchronization. Providers,
// tracers, meters and instruments live for the whole process once handed out.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::telemetry {

// One key and value. Attributes borrow their texts: the referenced characters must outlive every
// use of the attribute (the instrumented call it is passed to). Literals are the usual choice.
struct Attribute {
  std::string_view key;
  std::variant<std::string_view, int64_t, bool, double> value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

inline Attribute String(std::string_view key, std::string_view value) { return {key, value}; }
inline Attribute Int(std::string_view key, int64_t value) { return {key, value}; }

// An attribute set: one value per key (the last one given wins), ordered by key. Small sets, the
// usual case, live inline without allocating.
using AttributeSet = boost::container::small_vector<Attribute, 8>;
AttributeSet NewAttributeSet(std::span<const Attribute> attrs);

enum class SpanKind : uint8_t { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode : uint8_t { kUnset, kError, kOk };

// One traced operation. Obtained from Tracer::Start; the caller must call End exactly once, after
// which the span must not be used (an implementation may release it there).
class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttributes(std::span<const Attribute> attrs) = 0;
  virtual void RecordError(const core::Error& err) = 0;
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  virtual void End() = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span named name as a child of the span carried by parent (none: a root span). Returns
  // the context to pass on (it carries the new span, or is parent itself for an inert tracer) and
  // the span, which the caller must End.
  virtual std::pair<core::Context, Span*> Start(const core::Context& parent, std::string_view name,
                                                SpanKind kind,
                                                std::span<const Attribute> attrs) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer of an instrumentation scope. The provider owns it.
  virtual Tracer& GetTracer(std::string_view scope, std::string_view version) = 0;
};

class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  virtual void Add(const core::Context& ctx, int64_t increment,
                   std::span<const Attribute> attrs) = 0;
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(const core::Context& ctx, double value, std::span<const Attribute> attrs) = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  // Instruments are owned by the meter. Failures are returned as errors.
  virtual core::Result<Int64Counter*> NewInt64Counter(std::string_view name,
                                                      std::string_view description,
                                                      std::string_view unit) = 0;
  virtual core::Result<Float64Histogram*> NewFloat64Histogram(std::string_view name,
                                                              std::string_view description,
                                                              std::string_view unit) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // The meter of an instrumentation scope. The provider owns it.
  virtual Meter& GetMeter(std::string_view scope, std::string_view version) = 0;
};

// The process-wide providers: the inert ones until Set* installs others. Installed providers are
// not owned and must live until the process ends. Components read the providers when they are
// built, so install them before building what should report to them.
TracerProvider& GetTracerProvider();
MeterProvider& GetMeterProvider();
void SetTracerProvider(TracerProvider* provider);
void SetMeterProvider(MeterProvider* provider);

// The inert providers themselves (process lifetime).
TracerProvider& NoopTracerProvider();
MeterProvider& NoopMeterProvider();

}  // namespace velmora::telemetry
