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

core::DateTime at(std::string_view text) { return support::DateTimeOf(text); }

P standard() { return support::StandardFlightParams(at("2025-06-22T13:00:00Z")); }

P custom() {
  P p = standard();
  p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
  p.AscentCurve.SetTo("0:5,30000:4");
  return p;
}

Request parse(const P& p) {
  core::Result<Request> r = ParseRequest(rest::OptPredictionParameters(p), {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : Request{};
}

// The echo of the request that an answer of r writes: a shared key must never hide a difference
// here, since a kept answer repeats its echo.
std::string echo(const Request& r) {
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
      {"the same request", standard, standard, true},
      {"a longitude a turn apart",
       [] {
         P p = standard();
         p.LaunchLongitude.SetTo(10);
         return p;
       },
       [] {
         P p = standard();
         p.LaunchLongitude.SetTo(370);
         return p;
       },
       true},
      {"parameters the profile does not use", standard,
       [] {
         P p = standard();
         p.FloatAltitude.SetTo(20000);
         p.StopDatetime.SetTo(at("2025-06-22T20:00:00Z"));
         p.AscentCurve.SetTo("0:9");
         return p;
       },
       true},
      {"the dataset named in another offset",
       [] {
         P p = standard();
         p.Dataset.SetTo(at("2025-06-22T12:00:00Z"));
         return p;
       },
       [] {
         P p = standard();
         p.Dataset.SetTo(at("2025-06-22T14:00:00+02:00"));
         return p;
       },
       true},
      {"launch times a nanosecond apart", standard,
       [] {
         P p = standard();
         p.LaunchDatetime.SetTo(at("2025-06-22T13:00:00.000000001Z"));
         return p;
       },
       false},
      {"one launch instant in two offsets (the echo differs)", standard,
       [] {
         P p = standard();
         p.LaunchDatetime.SetTo(at("2025-06-22T15:00:00+02:00"));
         return p;
       },
       false},
      {"another rate", standard,
       [] {
         P p = standard();
         p.DescentRate.SetTo(5.000001);
         return p;
       },
       false},
      {"another profile with the same numbers", standard,
       [] {
         P p = standard();
         p.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
         return p;
       },
       false},
      {"zero and minus zero (the echo differs)", standard,
       [] {
         P p = standard();
         p.LaunchAltitude.SetTo(-0.0);
         return p;
       },
       false},
      {"interpolate (the echo differs)", standard,
       [] {
         P p = standard();
         p.Interpolate.SetTo(true);
         return p;
       },
       false},
      {"a dataset named or not", standard,
       [] {
         P p = standard();
         p.Dataset.SetTo(at("2025-06-22T12:00:00Z"));
         return p;
       },
       false},
      {"one curve written two ways (the echo differs)", custom,
       [] {
         P p = custom();
         p.AscentCurve.SetTo("0:5, 30000:4");
         return p;
       },
       false},
      {"a curve in place of its rate", custom,
       [] {
         P p = custom();
         p.AscentCurve.Reset();
         return p;
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Request a = parse(tc.a());
    const Request b = parse(tc.b());
    const std::string ka = CacheKey(a, kCycle);
    EXPECT_EQ(ka == CacheKey(b, kCycle), tc.same);
    if (ka == CacheKey(b, kCycle)) {
      EXPECT_EQ(echo(a), echo(b));
    }
  }
}

TEST(CacheKeyTest, TheCycleIsPartOfTheKey) {
  const Request r = parse(standard());
  EXPECT_NE(CacheKey(r, kCycle), CacheKey(r, kCycle + 6h));
}

}  // namespace
}  // namespace velmora::predict
