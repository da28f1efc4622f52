#include "pkg/telemetry/telemetry.h"

#include <algorithm>
#include <atomic>

namespace velmora::telemetry {
namespace {

class NoopSpan final : public Span {
 public:
  void SetAttributes(std::span<const Attribute>) override {}
  void RecordError(const core::Error&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End() override {}
};

class NoopTracer final : public Tracer {
 public:
  std::pair<core::Context, Span*> Start(const core::Context& parent, std::string_view, SpanKind,
                                        std::span<const Attribute>) override {
    // One shared span object: it has no state, so handing it to every caller is safe.
    static NoopSpan span;
    return {parent, &span};
  }
};

class NoopTracerProviderImpl final : public TracerProvider {
 public:
  Tracer& GetTracer(std::string_view, std::string_view) override { return tracer_; }

 private:
  NoopTracer tracer_;
};

class NoopCounter final : public Int64Counter {
 public:
  void Add(const core::Context&, int64_t, std::span<const Attribute>) override {}
};

class NoopHistogram final : public Float64Histogram {
 public:
  void Record(const core::Context&, double, std::span<const Attribute>) override {}
};

class NoopMeter final : public Meter {
 public:
  core::Result<Int64Counter*> NewInt64Counter(std::string_view, std::string_view,
                                              std::string_view) override {
    return static_cast<Int64Counter*>(&counter_);
  }
  core::Result<Float64Histogram*> NewFloat64Histogram(std::string_view, std::string_view,
                                                      std::string_view) override {
    return static_cast<Float64Histogram*>(&histogram_);
  }

 private:
  NoopCounter counter_;
  NoopHistogram histogram_;
};

class NoopMeterProviderImpl final : public MeterProvider {
 public:
  Meter& GetMeter(std::string_view, std::string_view) override { return meter_; }

 private:
  NoopMeter meter_;
};

std::atomic<TracerProvider*> installed_tracer_provider{nullptr};
std::atomic<MeterProvider*> installed_meter_provider{nullptr};

}  // namespace

AttributeSet NewAttributeSet(std::span<const Attribute> attrs) {
  AttributeSet set;
  for (const Attribute& a : attrs) {
    auto it =
        std::find_if(set.begin(), set.end(), [&](const Attribute& b) { return b.key == a.key; });
    if (it != set.end()) {
      it->value = a.value;
    } else {
      set.push_back(a);
    }
  }
  std::sort(set.begin(), set.end(),
            [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  return set;
}

TracerProvider& NoopTracerProvider() {
  static NoopTracerProviderImpl* provider = new NoopTracerProviderImpl;  // never destroyed
  return *provider;
}

MeterProvider& NoopMeterProvider() {
  static NoopMeterProviderImpl* provider = new NoopMeterProviderImpl;  // never destroyed
  return *provider;
}

TracerProvider& GetTracerProvider() {
  TracerProvider* p = installed_tracer_provider.load(std::memory_order_acquire);
  return p != nullptr ? *p : NoopTracerProvider();
}

MeterProvider& GetMeterProvider() {
  MeterProvider* p = installed_meter_provider.load(std::memory_order_acquire);
  return p != nullptr ? *p : NoopMeterProvider();
}

void SetTracerProvider(TracerProvider* provider) {
  installed_tracer_provider.store(provider, std::memory_order_release);
}

void SetMeterProvider(MeterProvider* provider) {
  installed_meter_provider.store(provider, std::memory_order_release);
}

}  // namespace velmora::telemetry
