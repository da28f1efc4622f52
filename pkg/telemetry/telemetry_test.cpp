#include "pkg/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace velmora::telemetry {
namespace {

TEST(Telemetry, InertProvidersAcceptEveryCall) {
  Tracer& tracer = GetTracerProvider().GetTracer("scope", "semver:0.2.0");
  const Attribute attrs[] = {String("k", "v"), Int("n", 1)};
  core::Context parent;
  auto [ctx, span] = tracer.Start(parent, "op", SpanKind::kServer, attrs);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(ctx.state(), parent.state());  // nothing stored, nothing allocated
  span->SetAttributes(attrs);
  span->RecordError(core::New("x"));
  span->SetStatus(StatusCode::kError, "why");
  span->End();

  Meter& meter = GetMeterProvider().GetMeter("scope", "semver:0.2.0");
  auto counter = meter.NewInt64Counter("c", "d", "{count}");
  auto histogram = meter.NewFloat64Histogram("h", "d", "ms");
  ASSERT_TRUE(counter.ok() && histogram.ok());
  (*counter)->Add(ctx, 1, attrs);
  (*histogram)->Record(ctx, 1.5, attrs);
}

TEST(Telemetry, InstalledProvidersReplaceTheInertOnes) {
  class Provider final : public TracerProvider {
   public:
    Tracer& GetTracer(std::string_view, std::string_view) override {
      ++calls;
      return NoopTracerProvider().GetTracer("", "");
    }
    int calls = 0;
  } provider;
  SetTracerProvider(&provider);
  GetTracerProvider().GetTracer("s", "v");
  SetTracerProvider(nullptr);
  GetTracerProvider().GetTracer("s", "v");
  EXPECT_EQ(provider.calls, 1);
  EXPECT_EQ(&GetTracerProvider(), &NoopTracerProvider());
}

TEST(Telemetry, AttributeSetKeepsTheLastValueOfEachKeyInKeyOrder) {
  const Attribute attrs[] = {String("b", "1"), Int("a", 2), String("b", "3")};
  AttributeSet set = NewAttributeSet(attrs);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], Int("a", 2));
  EXPECT_EQ(set[1], String("b", "3"));
}

}  // namespace
}  // namespace velmora::telemetry
