#include "internal/pkg/predict/cache_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/pkg/predict/answer.h"
#include "tests/support/flight_params.h"

namespace velmora::predict {
namespace {

using namespace std::chrono_literals;
using P = rest::PredictionParameters;

const core::TimePoint kCycle{std::chrono::seconds(1750593600)};  // 2025-06-22 12:00 UTC

core::DateTime At(std::string_view text) { return support::DateTimeOf(text); }

P Standard() { return support::StandardFlightParams(At("2025-06-22T13:00:00Z")); }

P Custom() {
  P p = Standard();
  p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
  p.AscentCurve.SetTo("0:5,30000:4");
  return p;
}

Request Parse(const P& p) {
  core::Result<Request> r = ParseRequest(rest::OptPredictionParameters(p), {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : Request{};
}

// The echo of the request that an answer of r writes: a shared key must never hide a difference
// here, since a kept answer repeats its echo.
std::string Echo(const Request& r) {
  Flight none;
  none.cycle = kCycle;
  return MakeAnswer(r, none, kCycle, kCycle).EncodeMembers();
}

TEST(CacheKeyTest, SharedExactlyByRequestsWithTheSameAnswer) {
  struct Case {
    const char* name;
    std::function<P()> a;
    std::function<P()> b;
    bool same;
  };
  const Case cases[] = {
      {"the same request", Standard, Standard, true},
      {"a longitude a turn apart",
       [] {
         P p = Standard();
         p.LaunchLongitude.SetTo(10);
         return p;
       },
       [] {
         P p = Standard();
         p.LaunchLongitude.SetTo(370);
         return p;
       },
       true},
      {"parameters the profile does not use", Standard,
       [] {
         P p = Standard();
         p.FloatAltitude.SetTo(20000);
         p.StopDatetime.SetTo(At("2025-06-22T20:00:00Z"));
         p.AscentCurve.SetTo("0:9");
         return p;
       },
       true},
      {"the dataset named in another offset",
       [] {
         P p = Standard();
         p.Dataset.SetTo(At("2025-06-22T12:00:00Z"));
         return p;
       },
       [] {
         P p = Standard();
         p.Dataset.SetTo(At("2025-06-22T14:00:00+02:00"));
         return p;
       },
       true},
      {"launch times a nanosecond apart", Standard,
       [] {
         P p = Standard();
         p.LaunchDatetime.SetTo(At("2025-06-22T13:00:00.000000001Z"));
         return p;
       },
       false},
      {"one launch instant in two offsets (the echo differs)", Standard,
       [] {
         P p = Standard();
         p.LaunchDatetime.SetTo(At("2025-06-22T15:00:00+02:00"));
         return p;
       },
       false},
      {"another rate", Standard,
       [] {
         P p = Standard();
         p.DescentRate.SetTo(5.000001);
         return p;
       },
       false},
      {"another profile with the same numbers", Standard,
       [] {
         P p = Standard();
         p.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
         return p;
       },
       false},
      {"zero and minus zero (the echo differs)", Standard,
       [] {
         P p = Standard();
         p.LaunchAltitude.SetTo(-0.0);
         return p;
       },
       false},
      {"interpolate (the echo differs)", Standard,
       [] {
         P p = Standard();
         p.Interpolate.SetTo(true);
         return p;
       },
       false},
      {"a dataset named or not", Standard,
       [] {
         P p = Standard();
         p.Dataset.SetTo(At("2025-06-22T12:00:00Z"));
         return p;
       },
       false},
      {"one curve written two ways (the echo differs)", Custom,
       [] {
         P p = Custom();
         p.AscentCurve.SetTo("0:5, 30000:4");
         return p;
       },
       false},
      {"a curve in place of its rate", Custom,
       [] {
         P p = Custom();
         p.AscentCurve.Reset();
         return p;
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Request a = Parse(tc.a());
    const Request b = Parse(tc.b());
    const std::string ka = CacheKey(a, kCycle);
    EXPECT_EQ(ka == CacheKey(b, kCycle), tc.same);
    if (ka == CacheKey(b, kCycle)) {
      EXPECT_EQ(Echo(a), Echo(b));
    }
  }
}

TEST(CacheKeyTest, TheCycleIsPartOfTheKey) {
  const Request r = Parse(Standard());
  EXPECT_NE(CacheKey(r, kCycle), CacheKey(r, kCycle + 6h));
}

}  // namespace
}  // namespace velmora::predict
