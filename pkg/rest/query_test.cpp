#include "pkg/rest/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {
namespace {

using namespace std::chrono;
using Pairs = std::vector<QueryPairsFieldSource::Pair>;

// Decodes already URL-decoded pairs ("+" is a space by now) and validates on success, the way
// the HTTP layer does.
struct Decoded {
  PredictionParameters p;
  std::string decode_err;
  std::string validate_err;
};

Decoded Decode(const Pairs& pairs) {
  Decoded d;
  QueryPairsFieldSource source(pairs);
  d.decode_err = d.p.DecodeURI(source).Text();
  if (d.decode_err.empty()) d.validate_err = d.p.Validate().Text();
  return d;
}

PredictionParameters Defaults() {
  PredictionParameters p;
  p.setDefaults();
  return p;
}

TEST(DecodeURITest, Values) {
  struct Case {
    std::string name;
    Pairs pairs;
    PredictionParameters want;
  };
  auto with = [](auto set) {
    PredictionParameters p = Defaults();
    set(p);
    return p;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"TwoNumbers",
       {{"launch_latitude", "52.5"}, {"launch_longitude", "-1.25"}},
       with([](auto& p) {
         p.LaunchLatitude.SetTo(52.5);
         p.LaunchLongitude.SetTo(-1.25);
       })},
      {"OnlyLatitudeGetsDefaults", {{"launch_latitude", "1"}}, with([](auto& p) {
         p.LaunchLatitude.SetTo(1);
       })},
      {"HexFloat", {{"launch_altitude", "0x1p4"}}, with([](auto& p) {
         p.LaunchAltitude.SetTo(16);
       })},
      {"Infinity", {{"ascent_rate", "-Infinity"}, {"descent_rate", "+inf"}}, with([&](auto& p) {
         p.AscentRate.SetTo(-inf);
         p.DescentRate.SetTo(inf);
       })},
      {"Booleans", {{"interpolate", "True"}}, with([](auto& p) { p.Interpolate.SetTo(true); })},
      {"BooleanZero", {{"interpolate", "0"}}, with([](auto& p) { p.Interpolate.SetTo(false); })},
      {"EmptyCurve", {{"ascent_curve", ""}, {"descent_curve", "s-shape 2"}}, with([](auto& p) {
         p.AscentCurve.SetTo("");
         p.DescentCurve.SetTo("s-shape 2");
       })},
      {"EnumsVerbatim", {{"profile", "fancy"}, {"format", "JSON"}}, with([](auto& p) {
         p.Profile.SetTo(PredictionParametersProfile::FromText("fancy"));
         p.Format.SetTo(PredictionParametersFormat::FromText("JSON"));
       })},
      {"DateTimeWithOffset", {{"launch_datetime", "2024-05-01T12:00:00+03:00"}}, with([](auto& p) {
         p.LaunchDatetime.SetTo(
             core::AtOffset(core::TimePoint(sys_days(2024y / May / 1) + 9h), 3 * 3600));
       })},
      {"DateTimeWithFraction", {{"dataset", "2024-05-01T12:00:00.5Z"}}, with([](auto& p) {
         p.Dataset.SetTo(core::UTC(core::TimePoint(sys_days(2024y / May / 1) + 12h + 500ms)));
       })},
      {"OtherKeysIgnored",
       {{"Launch_Latitude", "1"}, {"parameters", "x"}, {"foo", "1"}},
       Defaults()},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.pairs);
    EXPECT_EQ(d.decode_err, "") << c.name;
    EXPECT_EQ(d.p, c.want) << c.name;
  }
}

TEST(DecodeURITest, NaNDecodesAndFailsValidation) {
  const Decoded d = Decode({{"launch_latitude", "NaN"}});
  ASSERT_EQ(d.decode_err, "");
  EXPECT_TRUE(std::isnan(d.p.LaunchLatitude.Value));
  EXPECT_EQ(d.validate_err, "invalid: launch_latitude (float: value NaN is not a number)");
}

TEST(DecodeURITest, Failures) {
  struct Case {
    std::string name;
    Pairs pairs;
    std::string decode_err, validate_err;
  };
  const std::string prefix = "decode PredictionParameters: ";
  const Case cases[] = {
      {"NotANumber",
       {{"launch_latitude", "abc"}},
       prefix +
           "decode field \"launch_latitude\": strconv.ParseFloat: parsing \"abc\": invalid syntax",
       ""},
      {"EmptyNumber",
       {{"launch_latitude", ""}},
       prefix +
           "decode field \"launch_latitude\": strconv.ParseFloat: parsing \"\": invalid syntax",
       ""},
      {"SpaceAroundNumber",
       {{"ascent_rate", " 5"}},
       prefix + "decode field \"ascent_rate\": strconv.ParseFloat: parsing \" 5\": invalid syntax",
       ""},
      {"OutOfRange",
       {{"burst_altitude", "1e400"}},
       prefix +
           "decode field \"burst_altitude\": strconv.ParseFloat: parsing \"1e400\": value out of "
           "range",
       ""},
      {"Yes",
       {{"interpolate", "yes"}},
       prefix + "decode field \"interpolate\": strconv.ParseBool: parsing \"yes\": invalid syntax",
       ""},
      {"EmptyBool",
       {{"interpolate", ""}},
       prefix + "decode field \"interpolate\": strconv.ParseBool: parsing \"\": invalid syntax",
       ""},
      {"FieldOrderNotQueryOrder",
       {{"ascent_rate", "x"}, {"launch_latitude", "y"}},
       prefix +
           "decode field \"launch_latitude\": strconv.ParseFloat: parsing \"y\": invalid syntax",
       ""},
      {"MultipleValues",
       {{"launch_latitude", "1"}, {"launch_latitude", "2"}},
       prefix + "query parameter \"parameters\" field \"launch_latitude\" multiple values",
       ""},
      {"MultipleValuesAfterBadField",
       {{"format", "a"}, {"ascent_rate", "x"}, {"format", "b"}},
       prefix + "decode field \"ascent_rate\": strconv.ParseFloat: parsing \"x\": invalid syntax",
       ""},
      {"EmptyProfile", {{"profile", ""}}, "", "invalid: profile (invalid value: )"},
      {"FancyProfile", {{"profile", "fancy"}}, "", "invalid: profile (invalid value: fancy)"},
      {"FormatCase", {{"format", "JSON"}}, "", "invalid: format (invalid value: JSON)"},
      {"MinusInfinity",
       {{"ascent_rate", "-Infinity"}},
       "",
       "invalid: ascent_rate (float: value -Inf is infinite)"},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.pairs);
    EXPECT_EQ(d.decode_err, c.decode_err) << c.name;
    EXPECT_EQ(d.validate_err, c.validate_err) << c.name;
  }
}

TEST(DecodeURITest, EveryRfc3339YearDecodesAsInJsonBodiesAndIsWrittenBack) {
  struct Case {
    std::string_view in;
    core::DateTime want;
    std::string_view written;  // whole seconds, the offset kept
  };
  const Case cases[] = {
      {"0000-01-01T00:00:00.5+01:00", {-62167222800, 500000000, 3600}, "0000-01-01T00:00:00+01:00"},
      {"0001-01-01T00:00:00Z", {-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43.145224191Z", {-9223372037, 145224191, 0}, "1677-09-21T00:12:43Z"},
      {"1970-01-01T00:00:00.000000001-01:00", {3600, 1, -3600}, "1970-01-01T00:00:00-01:00"},
      {"2262-04-11T23:47:16.854775808Z", {9223372036, 854775808, 0}, "2262-04-11T23:47:16Z"},
      {"2263-01-01T00:00:00.25-05:30",
       {9246202200, 250000000, -19800},
       "2263-01-01T00:00:00-05:30"},
      {"9999-12-31T23:59:59.999999999-23:59",
       {253402387139, 999999999, -86340},
       "9999-12-31T23:59:59-23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in(c.in);
    const Decoded q =
        Decode({{"launch_datetime", in}, {"stop_datetime", in}, {"dataset", in}, {"x", "1"}});
    ASSERT_EQ(q.decode_err, "");
    EXPECT_EQ(q.validate_err, "");
    EXPECT_EQ(q.p.LaunchDatetime, OptDateTime(c.want));
    EXPECT_EQ(q.p.StopDatetime, OptDateTime(c.want));
    EXPECT_EQ(q.p.Dataset, OptDateTime(c.want));

    PredictionParameters body;
    ASSERT_FALSE(body.UnmarshalJSON(R"({"launch_datetime":")" + in + R"(","stop_datetime":")" + in +
                                    R"(","dataset":")" + in + R"("})"));
    EXPECT_EQ(body, q.p);
    const std::string w(c.written);
    EXPECT_EQ(body.MarshalJSON(), R"({"launch_datetime":")" + w + R"(","stop_datetime":")" + w +
                                      R"(","interpolate":false,"format":"json","dataset":")" + w +
                                      R"("})");
  }
}

TEST(DecodeURITest, PlusArrivesAsSpace) {
  // An unescaped "+" in the offset has become a space by the time the value is decoded.
  const std::string value = "2024-05-01T12:00:00 03:00";
  const Decoded d = Decode({{"launch_datetime", value}});
  const std::string cause = core::ParseRFC3339(value).error().Text();
  ASSERT_FALSE(cause.empty());
  EXPECT_EQ(d.decode_err,
            "decode PredictionParameters: decode field \"launch_datetime\": " + cause);
}

TEST(DecodeURITest, SourceStopsAtVisitorFailure) {
  const Pairs pairs = {{"format", "x"}, {"profile", "p"}, {"launch_latitude", "1"}};
  QueryPairsFieldSource source(pairs);
  std::vector<std::string> seen;
  const core::Error stop = core::New("stop");
  const core::Error err = source.VisitFields([&](std::string_view key, std::string_view value) {
    seen.push_back(std::string(key) + "=" + std::string(value));
    return key == "profile" ? stop : core::Error();
  });
  EXPECT_EQ(err, stop);  // returned unchanged
  EXPECT_EQ(seen, (std::vector<std::string>{"launch_latitude=1", "profile=p"}));
}

TEST(DecodeURITest, KeyNames) {
  for (std::string_view key : kPredictionParametersKeys)
    EXPECT_TRUE(IsPredictionParametersKey(key));
  for (std::string_view key :
       {"", "parameters", "Launch_Latitude", "launch_latitudes", "formats"}) {
    EXPECT_FALSE(IsPredictionParametersKey(key)) << key;
  }
}

}  // namespace
}  // namespace velmora::rest
