#include "internal/pkg/predict/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/date_time.h"

namespace velmora::predict {
namespace {

core::DateTime At(std::string_view text) { return core::ParseRFC3339(text).value(); }

rest::PredictionParameters Standard() {
  rest::PredictionParameters p;
  p.setDefaults();
  p.LaunchLatitude.SetTo(52.2);
  p.LaunchLongitude.SetTo(0.1);
  p.LaunchDatetime.SetTo(At("2025-06-22T13:00:00Z"));
  p.AscentRate.SetTo(5);
  p.BurstAltitude.SetTo(30000);
  p.DescentRate.SetTo(5);
  return p;
}

core::Result<Request> ParseBody(const rest::PredictionParameters& p) {
  return ParseRequest(rest::OptPredictionParameters(p), {});
}

TEST(ParseRequestTest, ErrorsNameTheFirstProblemInFieldOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  using P = rest::PredictionParameters;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    const char* message;
    const char* details;
  };
  const Case cases[] = {
      {"nothing", [](P& p) { p = P{}; }, "missing parameter", "launch_latitude"},
      {"first missing named",
       [](P& p) {
         p.LaunchLatitude.Reset();
         p.LaunchDatetime.Reset();
       },
       "missing parameter", "launch_latitude"},
      {"no longitude", [](P& p) { p.LaunchLongitude.Reset(); }, "missing parameter",
       "launch_longitude"},
      {"no launch time", [](P& p) { p.LaunchDatetime.Reset(); }, "missing parameter",
       "launch_datetime"},
      {"latitude past the pole", [](P& p) { p.LaunchLatitude.SetTo(90.5); }, "invalid parameter",
       "launch_latitude: must be within [-90, 90]"},
      {"latitude NaN", [](P& p) { p.LaunchLatitude.SetTo(kNaN); }, "invalid parameter",
       "launch_latitude: must be within [-90, 90]"},
      {"longitude infinite",
       [](P& p) { p.LaunchLongitude.SetTo(std::numeric_limits<double>::infinity()); },
       "invalid parameter", "launch_longitude: must be a finite number"},
      {"launch too high", [](P& p) { p.LaunchAltitude.SetTo(60000.5); }, "invalid parameter",
       "launch_altitude: must be within [-500, 60000] m"},
      {"launch too deep", [](P& p) { p.LaunchAltitude.SetTo(-501); }, "invalid parameter",
       "launch_altitude: must be within [-500, 60000] m"},
      {"unknown profile",
       [](P& p) { p.Profile.SetTo(rest::PredictionParametersProfile::FromText("fancy")); },
       "invalid parameter", "profile: invalid value: fancy"},
      {"no ascent rate, no burst",
       [](P& p) {
         p.AscentRate.Reset();
         p.BurstAltitude.Reset();
       },
       "missing parameter", "ascent_rate"},
      {"ascent rate zero", [](P& p) { p.AscentRate.SetTo(0); }, "invalid parameter",
       "ascent_rate: must be above 0 and at most 1000 m/s"},
      {"ascent rate absurd", [](P& p) { p.AscentRate.SetTo(1e300); }, "invalid parameter",
       "ascent_rate: must be above 0 and at most 1000 m/s"},
      {"no burst", [](P& p) { p.BurstAltitude.Reset(); }, "missing parameter", "burst_altitude"},
      {"burst at the launch",
       [](P& p) {
         p.LaunchAltitude.SetTo(1000);
         p.BurstAltitude.SetTo(1000);
       },
       "invalid parameter", "burst_altitude: must be above launch_altitude"},
      {"burst too high", [](P& p) { p.BurstAltitude.SetTo(70000); }, "invalid parameter",
       "burst_altitude: must be within [-500, 60000] m"},
      {"descent rate negative", [](P& p) { p.DescentRate.SetTo(-5); }, "invalid parameter",
       "descent_rate: must be above 0 and at most 1000 m/s"},
      {"no descent rate", [](P& p) { p.DescentRate.Reset(); }, "missing parameter", "descent_rate"},
      {"float: no float altitude",
       [](P& p) { p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile); },
       "missing parameter", "float_altitude"},
      {"float: no stop",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
         p.FloatAltitude.SetTo(20000);
       },
       "missing parameter", "stop_datetime"},
      {"float: stop at the launch",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
         p.FloatAltitude.SetTo(20000);
         p.StopDatetime.SetTo(At("2025-06-22T15:00:00+02:00"));
       },
       "invalid parameter", "stop_datetime: must be after launch_datetime"},
      {"float: level below the launch",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
         p.LaunchAltitude.SetTo(500);
         p.FloatAltitude.SetTo(400);
       },
       "invalid parameter", "float_altitude: must be above launch_altitude"},
      {"custom: no ascent rate nor curve",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
         p.AscentRate.Reset();
       },
       "missing parameter", "ascent_rate"},
      {"custom: no burst",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
         p.AscentCurve.SetTo("0:5");
         p.BurstAltitude.Reset();
       },
       "missing parameter", "burst_altitude"},
      {"custom: malformed curve",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
         p.DescentCurve.SetTo("0:5,0:6");
       },
       "invalid parameter", "descent_curve: point 2: altitudes must increase strictly"},
      {"format", [](P& p) { p.Format.SetTo(rest::PredictionParametersFormat::FromText("xml")); },
       "invalid parameter", "format: invalid value: xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P p = Standard();
    c.change(p);
    core::Result<Request> r = ParseBody(p);
    ASSERT_FALSE(r.ok());
    const errcodes::ErrorCode* code = errcodes::AsErrorCode(r.error());
    ASSERT_NE(code, nullptr) << r.error().Text();
    EXPECT_EQ(code->StatusCode, 400);
    EXPECT_EQ(code->Message, c.message);
    EXPECT_EQ(code->Details, c.details);
  }
}

TEST(ParseRequestTest, DateTimesNoInstantCanHoldAreOutOfBounds) {
  // RFC 3339 writes years 0000 to 9999; the service's instants end in 1677 and 2262, far outside
  // any forecast cycle.
  for (const char* text : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00+01:00"}) {
    SCOPED_TRACE(text);
    rest::PredictionParameters p = Standard();
    p.LaunchDatetime.SetTo(At(text));
    core::Result<Request> r = ParseBody(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errcodes::ErrTimeOutOfBounds);

    p = Standard();
    p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
    p.FloatAltitude.SetTo(20000);
    p.StopDatetime.SetTo(At(text));
    r = ParseBody(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errcodes::ErrTimeOutOfBounds);
  }
}

TEST(ParseRequestTest, FillsDefaultsNormalisesAndLeavesOutWhatTheProfileDoesNotUse) {
  rest::PredictionParameters p = Standard();
  p.LaunchLongitude.SetTo(-359.5);
  p.FloatAltitude.SetTo(std::numeric_limits<double>::quiet_NaN());  // unused: not even checked
  p.AscentCurve.SetTo("garbage");
  p.Dataset.SetTo(At("2025-06-22T12:00:00Z"));
  core::Result<Request> r = ParseBody(p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->profile, Profile::kStandard);
  EXPECT_DOUBLE_EQ(r->launch_longitude, 0.5);
  EXPECT_EQ(r->launch_altitude, 0);
  EXPECT_EQ(r->launch_time, InstantOf(At("2025-06-22T13:00:00Z")));
  EXPECT_EQ(
      r->used.MarshalJSON(),
      R"({"launch_latitude":52.2,"launch_longitude":0.5,"launch_datetime":"2025-06-22T13:00:00Z",)"
      R"("launch_altitude":0,"profile":"standard_profile","ascent_rate":5,"burst_altitude":30000,)"
      R"("descent_rate":5,"interpolate":false,"format":"json","dataset":"2025-06-22T12:00:00Z"})");

  // A curve takes the place of its rate, which is then neither needed nor checked.
  rest::PredictionParameters c = Standard();
  c.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
  c.AscentRate.SetTo(-1);
  c.AscentCurve.SetTo("0:5.2, 12000:4.8 ,30000:4.1");
  r = ParseBody(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->ascent_curve.has_value());
  EXPECT_EQ(r->ascent_curve->points().size(), 3u);
  EXPECT_FALSE(r->descent_curve.has_value());
  EXPECT_FALSE(r->used.AscentRate.Set);
  EXPECT_TRUE(r->used.AscentCurve.Set);
  EXPECT_TRUE(r->used.DescentRate.Set);

  // A float flight needs neither burst nor descent.
  rest::PredictionParameters f = Standard();
  f.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
  f.BurstAltitude.Reset();
  f.DescentRate.SetTo(0);
  f.FloatAltitude.SetTo(20000);
  f.StopDatetime.SetTo(At("2025-06-22T18:00:00Z"));
  r = ParseBody(f);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->stop_time - r->launch_time, std::chrono::hours(5));
}

TEST(ParseRequestTest, TheBodyWhenSentElseTheQueryNeverMixed) {
  rest::PerformPredictionParams query;
  query.Parameters.SetTo(Standard());
  core::Result<Request> r = ParseRequest({}, query);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->launch_latitude, 52.2);

  rest::PredictionParameters body = Standard();
  body.LaunchLatitude.Reset();
  r = ParseRequest(rest::OptPredictionParameters(body), query);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errcodes::AsErrorCode(r.error())->Details, "launch_latitude");
}

TEST(RateCurveTest, ParsesOrSaysWhatIsWrong) {
  std::string long_curve;
  for (int i = 0; i <= 256; ++i) {
    if (i > 0) long_curve += ',';
    long_curve += std::to_string(i);
    long_curve += ":5";
  }
  const std::pair<std::string, const char*> bad[] = {
      {"", "empty curve"},
      {"  ", "empty curve"},
      {"0:5,1000", "point 2: not altitude:rate"},
      {"0:5,,1:3", "point 2: not altitude:rate"},
      {"0:5:3", "point 1: not altitude:rate"},
      {"a:5", "point 1: altitude is not a number"},
      {"0:5,1:", "point 2: rate is not a number"},
      {"0:inf", "point 1: rate is not finite"},
      {"nan:5", "point 1: altitude is not finite"},
      {"0:0", "point 1: rate must be above 0 and at most 1000 m/s"},
      {"0:5,10:-1", "point 2: rate must be above 0 and at most 1000 m/s"},
      {"0:5,10:4,10:3", "point 3: altitudes must increase strictly"},
      {long_curve, "more than 256 points"},
  };
  for (const auto& [text, want] : bad) {
    core::Result<RateCurve> c = RateCurve::Parse(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().Text(), want) << text;
  }
  long_curve.resize(long_curve.rfind(','));  // 256 points
  EXPECT_TRUE(RateCurve::Parse(long_curve).ok());
}

TEST(RateCurveTest, LinearBetweenPointsHeldBeyondAndIntegratedExactly) {
  const RateCurve c = RateCurve::Parse("1000:4,3000:8,4000:8").value();
  EXPECT_EQ(c.At(-500), 4);
  EXPECT_EQ(c.At(2000), 6);
  EXPECT_EQ(c.At(3500), 8);
  EXPECT_EQ(c.At(9000), 8);
  // Independently: fine midpoint sums of 1/rate.
  auto slow = [&c](double a, double b) {
    double s = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) s += (b - a) / n / c.At(a + (b - a) * (i + 0.5) / n);
    return s;
  };
  for (auto [a, b] : {std::pair{0.0, 5000.0}, {1500.0, 2500.0}, {3200.0, 3900.0}, {-50.0, 10.0}}) {
    EXPECT_NEAR(c.SecondsBetween(a, b), slow(a, b), 1e-6) << a << " " << b;
    EXPECT_EQ(c.SecondsBetween(a, b), c.SecondsBetween(b, a));
  }
}

TEST(RateCurveTest, PointsFarApartGiveRatesWithinTheirOwn) {
  // The altitudes differ by more than the largest double.
  const RateCurve c = RateCurve::Parse("-1e308:1,1e308:1000").value();
  EXPECT_DOUBLE_EQ(c.At(0), 500.5);
  const double seconds = c.SecondsBetween(0, 30000);
  EXPECT_TRUE(std::isfinite(seconds)) << seconds;
  EXPECT_NEAR(c.AltitudeAfter(0, seconds, true), 30000, 1e-6);
  // Nearly all the way from 1000 m/s to a rate 32 orders of magnitude smaller: the difference
  // of the rates swallows the smaller one.
  const RateCurve steep = RateCurve::Parse("-1e308:1000,0:8.1e-29").value();
  EXPECT_GE(steep.At(-500), 8.1e-29);
  // And points a few subnormal steps apart, which halving would merge.
  const RateCurve tiny = RateCurve::Parse("-1:4,1.5e-323:4,2.5e-323:0.16").value();
  EXPECT_EQ(tiny.At(1.5e-323), 4);
  EXPECT_EQ(tiny.At(2e-323), 4 + (0.16 - 4) * 0.5);
}

TEST(RateCurveTest, TimeAcrossRatesManyOrdersApartIsExact) {
  // From 5 m/s down to 5e-16 m/s within a metre: their difference rounds the small rate away.
  constexpr double kSlow = 5.3125382187e-16;
  const RateCurve c = RateCurve::Parse("0:5,1:5.3125382187e-16").value();
  const long double exact = std::log(static_cast<long double>(kSlow) / 5) / (kSlow - 5.0L);
  EXPECT_NEAR(c.SecondsBetween(0, 1), static_cast<double>(exact), 1e-12 * exact);
  EXPECT_NEAR(c.SecondsBetween(0, 0.5) + c.SecondsBetween(0.5, 1), c.SecondsBetween(0, 1),
              1e-12 * exact);
  // A ratio of the rates beyond the double range: about two minutes, not forever.
  const RateCurve wide = RateCurve::Parse("0:1e-306,33:200").value();
  const long double minutes = (std::log(200.0L) - std::log(1e-306L)) / (200 - 1e-306L) * 33;
  EXPECT_NEAR(wide.SecondsBetween(0, 33), static_cast<double>(minutes), 1e-12 * minutes);
  // Climbing to 31 m the rate grows by a factor beyond the double range as well.
  EXPECT_NEAR(wide.AltitudeAfter(0, wide.SecondsBetween(0, 31), true), 31, 1e-9);
}

TEST(RateCurveTest, ASliverOfAPieceWithRatesFarApartStaysInsideIt) {
  // The slope of the first piece overflows: 1000 m/s over 1e-308 m.
  const RateCurve c = RateCurve::Parse("-1e-308:1e-30,0:1000").value();
  EXPECT_EQ(c.AltitudeAfter(-1e-308, 0, true), -1e-308);
  const double into = c.SecondsBetween(-1e-308, -5e-309);
  const double h = c.AltitudeAfter(-1e-308, into, true);
  EXPECT_TRUE(h >= -1e-308 && h <= 0) << h;
  EXPECT_NEAR(c.AltitudeAfter(-1e-308, c.SecondsBetween(-1e-308, 100), true), 100, 1e-6);
}

TEST(RateCurveTest, AltitudeAfterUndoesSecondsBetween) {
  const RateCurve c = RateCurve::Parse("1000:4,3000:8,4000:8,5000:2").value();
  struct Case {
    double from, to;  // the motion goes from `from` to `to`
  };
  // Within a piece, across pieces and the curve's ends, in both directions.
  for (const Case m : {Case{1500, 1700},
                       {0, 4500},
                       {2500, 9000},
                       {5200, 800},
                       {3100, -40},
                       {-100, 200},
                       {6000, 5500}}) {
    const double seconds = c.SecondsBetween(m.from, m.to);
    EXPECT_NEAR(c.AltitudeAfter(m.from, seconds, m.to > m.from), m.to, 1e-6)
        << m.from << " -> " << m.to;
  }
  EXPECT_EQ(c.AltitudeAfter(2000, 0, true), 2000);
}

}  // namespace
}  // namespace velmora::predict
