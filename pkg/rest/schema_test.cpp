/*
 * Checks the API records by exact text and exact error messages, from single enums up to whole
 * results. Enums and optional wrappers come first, then Validate, which judges a record already in
 * memory, then the JSON writers and readers. Several tests depend on the split between the two:
 * reading accepts an unknown enum text and keeps it, and Validate is what refuses it. Error texts
 * are compared in full, so a change to a wrapping layer, a field order or a byte offset shows up
 * here.
 */
#include "pkg/rest/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace velmora::rest {
namespace {

using namespace std::chrono;

TEST(EnumTest, TextConversions) {
  PredictionParametersProfile p;
  EXPECT_EQ(p.Text(), "");  // the zero value is no member
  EXPECT_EQ(p.Validate().Text(), "invalid value: ");

  // UnmarshalText returns an error, so ASSERT_FALSE means that it succeeded.
  ASSERT_FALSE(p.UnmarshalText("reverse_profile"));
  EXPECT_EQ(p, PredictionParametersProfile::kReverseProfile);
  EXPECT_EQ(*p.MarshalText(), "reverse_profile");
  EXPECT_FALSE(p.Validate());

  EXPECT_EQ(p.UnmarshalText("fancy").Text(), "invalid value: \"fancy\"");
  EXPECT_EQ(p, PredictionParametersProfile::kReverseProfile);  // unchanged on failure
  // Matching respects case, so a known name with capitals is refused.
  EXPECT_EQ(p.UnmarshalText("Standard_Profile").Text(), "invalid value: \"Standard_Profile\"");

  PredictionResultPredictionItemStage stage;
  // Surrounding blanks are not trimmed either.
  EXPECT_EQ(stage.UnmarshalText("ascent ").Text(), "invalid value: \"ascent \"");

  // FromText takes text that UnmarshalText refuses. The value can be shown with Text, but
  // MarshalText and Validate both report it.
  const auto fancy = PredictionParametersProfile::FromText("fancy");
  EXPECT_EQ(fancy.Text(), "fancy");
  EXPECT_EQ(fancy.MarshalText().error().Text(), "invalid value: \"fancy\"");
  EXPECT_EQ(fancy.Validate().Text(), "invalid value: fancy");
  // The quoted text escapes what the unquoted one shows as it is.
  const auto odd = PredictionParametersFormat::FromText("a\"b\n");
  EXPECT_EQ(odd.MarshalText().error().Text(), "invalid value: \"a\\\"b\\n\"");
  EXPECT_EQ(odd.Validate().Text(), "invalid value: a\"b\n");

  // Known text gives a value equal to the named constant, so the two ways of making one can be
  // mixed.
  EXPECT_EQ(PredictionParametersFormat::FromText("json"), PredictionParametersFormat::kJSON);
  EXPECT_FALSE(PredictionParametersFormat::FromText("JSON").IsMember());
}

TEST(EnumTest, Json) {
  PredictionResultPredictionItemStage s;
  ASSERT_FALSE(s.UnmarshalJSON(R"("descent")"));
  EXPECT_EQ(s, PredictionResultPredictionItemStage::kDescent);
  EXPECT_EQ(s.MarshalJSON(), R"("descent")");
  ASSERT_FALSE(s.UnmarshalJSON(R"("sideways")"));  // stored verbatim
  EXPECT_EQ(s.MarshalJSON(), R"("sideways")");
  // The value must be a JSON string; null does not stand for an empty or absent one. 110 is the
  // byte value of n, and 0 its offset in the body.
  EXPECT_EQ(s.UnmarshalJSON("null").Text(), "unexpected byte 110 'n' at 0");
}

TEST(OptTest, Operations) {
  OptFloat64 o;
  EXPECT_FALSE(o.IsSet());
  // Or falls back to its argument while nothing is set; after SetTo(2.5) the same call gives 2.5.
  EXPECT_EQ(o.Or(7), 7);
  EXPECT_EQ(o.MarshalJSON(), "");  // absent: no bytes, not null
  o.SetTo(2.5);
  EXPECT_TRUE(o.IsSet());
  EXPECT_EQ(o.Get(), std::make_pair(2.5, true));
  EXPECT_EQ(o.Or(7), 2.5);
  EXPECT_EQ(o.MarshalJSON(), "2.5");
  o.Reset();
  // After Reset the old 2.5 no longer counts, and the wrapper equals one that was never set.
  EXPECT_EQ(o, OptFloat64());

  OptString s;
  ASSERT_FALSE(s.UnmarshalJSON(R"("x")"));
  EXPECT_EQ(s, OptString("x"));

  OptPredictionParameters p;
  ASSERT_FALSE(p.UnmarshalJSON("{}"));
  EXPECT_TRUE(p.IsSet());  // a body, once read, is always set
  EXPECT_EQ(p.MarshalJSON(), R"({"interpolate":false,"format":"json"})");
}

TEST(ValidateTest, PredictionParameters) {
  struct Case {
    std::string name;
    PredictionParameters p;
    std::string want;
  };
  // Builds a filled record inside one expression, so that a case can be written as an initializer.
  // The parameter is generic to accept the different lambdas.
  auto with = [](auto set) {
    PredictionParameters p;
    set(p);
    return p;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"Empty", {}, ""},
      {"NoBounds", with([](auto& p) {
         // Validate asks for finite numbers, not plausible ones: a latitude of 1000 and a negative
         // altitude both pass.
         p.LaunchLatitude.SetTo(1000);
         p.LaunchAltitude.SetTo(-5);
         p.BurstAltitude.SetTo(1e300);
       }),
       ""},
      {"Defaults", with([](auto& p) { p.setDefaults(); }), ""},
      {"NaNAndProfile", with([&](auto& p) {
         p.LaunchLatitude.SetTo(nan);
         // The capitals make this no member of the enum, so it is reported after the latitude, in
         // field order.
         p.Profile.SetTo(PredictionParametersProfile::FromText("Standard_Profile"));
       }),
       "invalid: launch_latitude (float: value NaN is not a number), profile (invalid value: "
       "Standard_Profile)"},
      {"FormatCase",
       with([](auto& p) { p.Format.SetTo(PredictionParametersFormat::FromText("JSON")); }),
       "invalid: format (invalid value: JSON)"},
      {"FormatEmpty", with([](auto& p) { p.Format.SetTo(PredictionParametersFormat()); }),
       "invalid: format (invalid value: )"},
      {"UnsetNaNIsIgnored", with([&](auto& p) { p.LaunchLatitude.Value = nan; }), ""},
      {"EveryFailureInFieldOrder", with([&](auto& p) {
         // The members are set from last to first, so the expected order can come only from
         // Validate and not from the order of the assignments.
         p.Format.SetTo(PredictionParametersFormat::FromText("xml"));
         p.FloatAltitude.SetTo(nan);
         p.DescentRate.SetTo(-inf);
         p.BurstAltitude.SetTo(inf);
         p.AscentRate.SetTo(nan);
         p.Profile.SetTo(PredictionParametersProfile::FromText("x"));
         p.LaunchAltitude.SetTo(inf);
         p.LaunchLongitude.SetTo(-inf);
         p.LaunchLatitude.SetTo(nan);
         // not checked
         p.Interpolate.SetTo(true);
         p.AscentCurve.SetTo("anything");
       }),
       "invalid: launch_latitude (float: value NaN is not a number), launch_longitude (float: "
       "value -Inf is infinite), launch_altitude (float: value +Inf is infinite), profile "
       "(invalid value: x), ascent_rate (float: value NaN is not a number), burst_altitude "
       "(float: value +Inf is infinite), descent_rate (float: value -Inf is infinite), "
       "float_altitude (float: value NaN is not a number), format (invalid value: xml)"},
  };
  for (const Case& c : cases) {
    const PredictionParameters before = c.p;
    const core::Error err = c.p.Validate();
    // An empty text stands for no error, which lets valid and invalid records share one table.
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (err) {
      // The error is wrapped once more to check that As finds the ValidationError beneath an added
      // layer of context.
      const auto* v = core::As<ValidationError>(core::Wrap(err, "validate"));
      // ASSERT leaves the test at a null pointer, before the next line would dereference it.
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_FALSE(v->Fields.empty());
    }
  }
}

TEST(ValidateTest, Results) {
  PredictionResult r;
  // Two items, so that the index in the later message can be told from a fixed 0.
  r.Prediction.resize(2);
  r.Prediction[0].Stage = PredictionResultPredictionItemStage::kAscent;
  r.Prediction[1].Stage = PredictionResultPredictionItemStage::kDescent;
  EXPECT_FALSE(r.Validate());
  r.Prediction[1].Stage = PredictionResultPredictionItemStage::FromText("up");
  // The message nests like the data: the field prediction, then the item by its index from 0, then
  // the field stage inside it.
  EXPECT_EQ(r.Validate().Text(), "invalid: prediction ([1]: invalid: stage (invalid value: up))");
}

TEST(ErrorStatusCodeTest, Text) {
  ErrorStatusCode e(501, Error{"not implemented", OptString("please wait")});
  EXPECT_EQ(e.Text(), "code 501: {Message:not implemented Details:{Value:please wait Set:true}}");
  // The response and the status code are replaced separately, and Text shows both new values.
  // Unset details are printed with an empty value and Set:false, not left out.
  e.SetResponse(Error{"boom", {}});
  e.SetStatusCode(500);
  EXPECT_EQ(e.Text(), "code 500: {Message:boom Details:{Value: Set:false}}");

  const core::Error err = core::Wrap(e.ToError(), "handler");
  const auto* found = core::As<ErrorStatusCode>(err);
  // The typed error has to be reachable through the wrapping, so that a caller can still get at
  // the status code.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, e);
  EXPECT_EQ(err.Text(), "handler: code 500: {Message:boom Details:{Value: Set:false}}");
}

TEST(SchemaJsonTest, EncodeParameters) {
  PredictionParameters p;
  // Only the latitude is set by hand; interpolate and format in the expected text come from this
  // call. A record that is merely constructed has no defaults and gives {}.
  p.setDefaults();
  p.LaunchLatitude.SetTo(52.5);
  EXPECT_EQ(p.MarshalJSON(), R"({"launch_latitude":52.5,"interpolate":false,"format":"json"})");
  EXPECT_EQ(PredictionParameters().MarshalJSON(), "{}");

  // Noon UTC is the base for the three timestamps. They are one instant at different offsets: 3600
  // seconds prints as 13:00+01:00, and -5400 seconds as 10:30-01:30.
  const auto t = core::TimePoint(sys_days(2024y / May / 1) + 12h);
  PredictionParameters all;
  all.LaunchLatitude.SetTo(1);
  all.LaunchLongitude.SetTo(-2.5);
  all.LaunchDatetime.SetTo(core::AtOffset(t, 3600));
  // A set zero must be written, as presence depends on Set and not on the value.
  all.LaunchAltitude.SetTo(0);
  all.Profile.SetTo(PredictionParametersProfile::kCustomProfile);
  all.AscentRate.SetTo(5);
  all.BurstAltitude.SetTo(30000);
  all.DescentRate.SetTo(6.5);
  // Large enough to be written with an exponent, as 1e+21.
  all.FloatAltitude.SetTo(1e21);
  all.StopDatetime.SetTo(core::UTC(t));
  all.AscentCurve.SetTo("a\"b");
  // An empty string that is set keeps its key in the output.
  all.DescentCurve.SetTo("");
  all.Interpolate.SetTo(true);
  // Not a known format, yet written as it stands: encoding does not validate.
  all.Format.SetTo(PredictionParametersFormat::FromText("xml"));
  all.Dataset.SetTo(core::AtOffset(t, -90 * 60));
  const std::string json = all.MarshalJSON();
  EXPECT_EQ(
      json,
      R"({"launch_latitude":1,"launch_longitude":-2.5,"launch_datetime":"2024-05-01T13:00:00+01:00",)"
      R"("launch_altitude":0,"profile":"custom_profile","ascent_rate":5,"burst_altitude":30000,)"
      R"("descent_rate":6.5,"float_altitude":1e+21,"stop_datetime":"2024-05-01T12:00:00Z",)"
      R"("ascent_curve":"a\"b","descent_curve":"","interpolate":true,"format":"xml",)"
      R"("dataset":"2024-05-01T10:30:00-01:30"})");
  PredictionParameters back;
  ASSERT_FALSE(back.UnmarshalJSON(json));
  // The record compares equal without further steps because interpolate and format are set, so the
  // defaults from reading are both replaced.
  EXPECT_EQ(back, all);
}

TEST(SchemaJsonTest, DateTimeKeepsOffsetDropsFraction) {
  PredictionParameters p;
  // 12:00:00.75 at +03:00 is 09:00:00.75 UTC, which is how the expected value below is put
  // together.
  ASSERT_FALSE(p.UnmarshalJSON(R"({"launch_datetime":"2024-05-01T12:00:00.75+03:00"})"));
  const core::DateTime want =
      core::AtOffset(core::TimePoint(sys_days(2024y / May / 1) + 9h + 750ms), 3 * 3600);
  // The fraction is kept in memory and is lost on writing, where it is cut off: .75 gives second
  // 00, not 01.
  EXPECT_EQ(p.LaunchDatetime, OptDateTime(want));
  EXPECT_EQ(
      p.MarshalJSON(),
      R"({"launch_datetime":"2024-05-01T12:00:00+03:00","interpolate":false,"format":"json"})");
}

TEST(SchemaJsonTest, Error) {
  Error e{"not implemented", OptString("please wait")};
  EXPECT_EQ(e.MarshalJSON(), R"({"message":"not implemented","details":"please wait"})");
  EXPECT_EQ((Error{"x", {}}.MarshalJSON()), R"({"message":"x"})");

  Error d;
  ASSERT_FALSE(d.UnmarshalJSON(R"({"message":"x"})"));
  EXPECT_EQ(d, (Error{"x", {}}));
  // d still holds the message of the previous read, but the check goes by the keys met in this
  // body, so message is reported.
  EXPECT_EQ(d.UnmarshalJSON(R"({"details":"x"})").Text(), "invalid: message (field required)");
  // A value of the wrong type is a reading error and gets the full chain of prefixes. The brace,
  // the quoted key and the colon take bytes 0 to 10, which puts the 1 at offset 11; 49 is its byte
  // value.
  EXPECT_EQ(d.UnmarshalJSON(R"({"message":1})").Text(),
            "decode Error: callback: decode field \"message\": unexpected byte 49 '1' at 11");
}

// A result with one item of three trajectory points and one item of none, so that both a filled
// and an empty list are written.
PredictionResult SampleResult() {
  PredictionResult r;
  const auto t = core::TimePoint(sys_days(2024y / May / 1) + 12h);
  // The order is complete, then start. The start is 11:00 UTC shown at two hours' offset, which
  // prints as 13:00:00+02:00.
  r.Metadata = {core::UTC(t), core::AtOffset(t - 1h, 2 * 3600)};
  PredictionResultPredictionItem up;
  up.Stage = PredictionResultPredictionItemStage::kAscent;
  up.Trajectory.resize(3);
  PredictionResultPredictionItem down;
  down.Stage = PredictionResultPredictionItemStage::kDescent;
  r.Prediction = {up, down};
  return r;
}

TEST(SchemaJsonTest, ResultRoundTrip) {
  const PredictionResult r = SampleResult();
  const std::string json = r.MarshalJSON();
  EXPECT_EQ(json, R"({"metadata":{"complete_datetime":"2024-05-01T12:00:00Z","start_datetime":)"
                  R"("2024-05-01T13:00:00+02:00"},"prediction":[{"stage":"ascent","trajectory":)"
                  R"([{},{},{}]},{"stage":"descent","trajectory":[]}]})");
  PredictionResult back;
  ASSERT_FALSE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, r);
  // A result that was not filled in still writes both keys, with epoch timestamps and an empty
  // list.
  EXPECT_EQ(PredictionResult{}.MarshalJSON(),
            R"({"metadata":{"complete_datetime":"1970-01-01T00:00:00Z",)"
            R"("start_datetime":"1970-01-01T00:00:00Z"},"prediction":[]})");
}

TEST(SchemaJsonTest, ResultDecoding) {
  struct Case {
    std::string name, json, want;
  };
  // A complete metadata member for the cases to build on. Its length enters the expected offsets:
  // 95 bytes here, 1 for the opening brace and 14 for the comma, the prediction key and its colon
  // put the list at offset 110.
  const std::string meta =
      R"("metadata":{"complete_datetime":"2024-05-01T12:00:00Z","start_datetime":"2024-05-01T12:00:00Z"})";
  const Case cases[] = {
      {"Empty", "{}", "invalid: metadata (field required), prediction (field required)"},
      {"NoPrediction", "{" + meta + "}", "invalid: prediction (field required)"},
      {"MetadataMissingStart",
       R"({"metadata":{"complete_datetime":"2024-05-01T12:00:00Z"},"prediction":[]})",
       "decode PredictionResult: callback: decode field \"metadata\": invalid: start_datetime "
       "(field required)"},
      {"ItemMissingBoth", "{" + meta + R"(,"prediction":[{}]})",
       "decode PredictionResult: callback: decode field \"prediction\": callback: invalid: stage "
       "(field required), trajectory (field required)"},
      {"TrajectoryItemNotObject",
       "{" + meta + R"(,"prediction":[{"stage":"ascent","trajectory":[1]}]})",
       "decode PredictionResult: callback: decode field \"prediction\": callback: decode "
       "PredictionResultPredictionItem: callback: decode field \"trajectory\": callback: decode "
       "PredictionResultPredictionItemTrajectoryItem: \"{\" expected: unexpected byte 49 '1' at "
       "143"},
      {"TrajectoryItemBadMember",
       "{" + meta + R"(,"prediction":[{"stage":"ascent","trajectory":[{"a":tru}]}]})",
       "decode PredictionResult: callback: decode field \"prediction\": callback: decode "
       "PredictionResultPredictionItem: callback: decode field \"trajectory\": callback: decode "
       "PredictionResultPredictionItemTrajectoryItem: callback: unexpected byte 125 '}' at 151"},
      {"NullPrediction", "{" + meta + R"(,"prediction":null})",
       "decode PredictionResult: callback: decode field \"prediction\": \"[\" expected: "
       "unexpected byte 110 'n' at 110"},
      {"Valid",
       "{" + meta +
           R"(,"x":[null],"prediction":[{"trajectory":[{"lat":1},{}],"stage":"up","more":{}}]})",
       ""},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that nothing read earlier can affect the outcome.
    PredictionResult r;
    EXPECT_EQ(r.UnmarshalJSON(c.json).Text(), c.want) << c.name;
  }
  PredictionResult r;
  // Takes the last entry of the table, so the Valid case has to stay at the end.
  ASSERT_FALSE(r.UnmarshalJSON(cases[std::size(cases) - 1].json));
  ASSERT_EQ(r.Prediction.size(), 1u);
  // Both points count, though the lat member of the first was skipped.
  EXPECT_EQ(r.Prediction[0].Trajectory.size(), 2u);
  // An unknown stage is kept by reading and would be refused by Validate.
  EXPECT_EQ(r.Prediction[0].Stage.Text(), "up");
  // A repeated list key starts the list afresh.
  ASSERT_FALSE(r.UnmarshalJSON(
      "{" + meta + R"(,"prediction":[{"stage":"ascent","trajectory":[]}],"prediction":[]})"));
  // The first list in the body has one item and the second none; r also held an item from the read
  // before. None of them may remain.
  EXPECT_TRUE(r.Prediction.empty());
}

}  // namespace
}  // namespace velmora::rest
