#include "pkg/rest/json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {

void PrintTo(const PredictionParameters& p, std::ostream* os) { *os << p.MarshalJSON(); }

namespace {

constexpr std::string_view kField = "decode PredictionParameters: callback: decode field ";
constexpr std::string_view kTop = "decode PredictionParameters: ";
constexpr std::string_view kSkipped = "decode PredictionParameters: callback: ";

std::string DecodeError(std::string_view body) {
  PredictionParameters p;
  return p.UnmarshalJSON(body).Text();
}

struct ErrorCase {
  std::string name;
  std::string body;
  std::string want;
};

class DecodeErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrorTest, Text) {
  EXPECT_EQ(DecodeError(GetParam().body), GetParam().want) << GetParam().body;
}

std::string Field(std::string_view key, std::string_view cause) {
  return std::string(kField) + "\"" + std::string(key) + "\": " + std::string(cause);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeErrorTest,
    testing::Values(
        ErrorCase{"StringForNumber", R"({"launch_latitude":"52"})",
                  Field("launch_latitude", "unexpected byte 34 '\"' at 19")},
        ErrorCase{"NullForNumber", R"({"launch_latitude":null})",
                  Field("launch_latitude", "unexpected byte 110 'n' at 19")},
        ErrorCase{"NullForString", R"({"ascent_curve":null})",
                  Field("ascent_curve", "unexpected byte 110 'n' at 16")},
        ErrorCase{"NullForBool", R"({"interpolate":null})",
                  Field("interpolate", "unexpected byte 110 'n' at 15")},
        ErrorCase{"NullForEnum", R"({"profile":null})",
                  Field("profile", "unexpected byte 110 'n' at 11")},
        ErrorCase{"NullForDateTime", R"({"dataset":null})",
                  Field("dataset", "unexpected byte 110 'n' at 11")},
        ErrorCase{"NumberForBool", R"({"interpolate":1})",
                  Field("interpolate", "unexpected byte 49 '1' at 15")},
        ErrorCase{"TruncatedTrue", R"({"interpolate":tru})",
                  Field("interpolate", "unexpected byte 125 '}' at 18")},
        ErrorCase{"ValueMissingAtEOF", R"({"interpolate":)",
                  Field("interpolate", "unexpected EOF")},
        // Malformed numbers.
        ErrorCase{"LeadingZero", R"({"launch_latitude":01})",
                  Field("launch_latitude", "number: leading zero")},
        ErrorCase{"NegativeLeadingZero", R"({"launch_latitude":-01})",
                  Field("launch_latitude", "number: leading zero")},
        ErrorCase{"DoubleMinus", R"({"launch_latitude":--1})",
                  Field("launch_latitude", "number: double minus")},
        ErrorCase{"MinusAlone", R"({"launch_latitude":-})",
                  Field("launch_latitude", "number: empty")},
        ErrorCase{"MinusDot", R"({"launch_latitude":-.5})",
                  Field("launch_latitude", "number: leading '.'")},
        ErrorCase{"DotLast", R"({"launch_latitude":1.})",
                  Field("launch_latitude", "number: dot as last char")},
        ErrorCase{"NoDigitAfterDot", R"({"launch_latitude":1.e5})",
                  Field("launch_latitude", "number: no digit after dot")},
        ErrorCase{"ExponentWithoutDigits", R"({"launch_latitude":1e+})",
                  Field("launch_latitude",
                        "number: strconv.ParseFloat: parsing \"1e+\": invalid syntax")},
        ErrorCase{"TwoDots", R"({"launch_latitude":1.2.3})",
                  Field("launch_latitude",
                        "number: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax")},
        ErrorCase{"PlusSign", R"({"launch_latitude":+1})",
                  Field("launch_latitude", "unexpected byte 43 '+' at 19")},
        ErrorCase{
            "OutOfRange", R"({"launch_latitude":1e400})",
            Field("launch_latitude", "strconv.ParseFloat: parsing \"1e400\": value out of range")},
        ErrorCase{
            "NegativeOutOfRange", R"({"burst_altitude":-2e308})",
            Field("burst_altitude", "strconv.ParseFloat: parsing \"-2e308\": value out of range")},
        // Strings.
        ErrorCase{"UnterminatedString", R"({"ascent_curve":"abc)",
                  Field("ascent_curve", "unexpected EOF")},
        ErrorCase{"UnterminatedAfterEscape", R"({"ascent_curve":"a\n)",
                  Field("ascent_curve", "unexpected EOF")},
        ErrorCase{"BackslashAtEOF", R"({"ascent_curve":"a\)",
                  Field("ascent_curve", "unexpected EOF")},
        ErrorCase{"BadEscape", R"({"ascent_curve":"a\qb"})",
                  Field("ascent_curve", "bad escape: unexpected byte 113 'q' at 19")},
        ErrorCase{"BadU4", R"({"ascent_curve":"\u12G4"})",
                  Field("ascent_curve", "read u4: unexpected byte 71 'G' at 21")},
        ErrorCase{"ShortU4", R"({"ascent_curve":"\u12)",
                  Field("ascent_curve", "read u4: unexpected EOF")},
        ErrorCase{"RawControlByte", "{\"ascent_curve\":\"a\nb\"}",
                  Field("ascent_curve", "unexpected byte 10 '\\n' at 18")},
        ErrorCase{"RawControlAfterEscape", "{\"ascent_curve\":\"\\t\x01\"}",
                  Field("ascent_curve", "unexpected byte 1 '\\x01' at 19")},
        // The object itself.
        ErrorCase{"Empty", "", std::string(kTop) + "\"{\" expected: unexpected EOF"},
        ErrorCase{"OnlySpace", " \n\t", std::string(kTop) + "\"{\" expected: unexpected EOF"},
        ErrorCase{"Null", "null",
                  std::string(kTop) + "\"{\" expected: unexpected byte 110 'n' at 0"},
        ErrorCase{"Array", " []",
                  std::string(kTop) + "\"{\" expected: unexpected byte 91 '[' at 1"},
        ErrorCase{"OpenBrace", "{", std::string(kTop) + "'\"' or \"}\" expected: unexpected EOF"},
        ErrorCase{"KeyNotString", "{1:2}",
                  std::string(kTop) + "field name: unexpected byte 49 '1' at 1"},
        ErrorCase{"TrailingComma", R"({"ascent_rate":5,})",
                  std::string(kTop) + "field name: unexpected byte 125 '}' at 17"},
        ErrorCase{"CommaAtEOF", R"({"ascent_rate":5,)",
                  std::string(kTop) + "field name: unexpected EOF"},
        ErrorCase{"UnterminatedObject", R"({"ascent_rate":5)",
                  std::string(kTop) + "\",\" or \"}\" expected: unexpected EOF"},
        ErrorCase{"GarbageAfterMember", R"({"ascent_rate":5x})",
                  std::string(kTop) + "\"}\" expected: unexpected byte 120 'x' at 16"},
        ErrorCase{"MissingColon", R"({"ascent_rate" 5})",
                  std::string(kTop) + "\":\" expected: unexpected byte 53 '5' at 15"},
        ErrorCase{"ColonAtEOF", R"({"ascent_rate")",
                  std::string(kTop) + "\":\" expected: unexpected EOF"},
        ErrorCase{"BadKeyEscape", R"({"a\x":1})",
                  std::string(kTop) + "field name: bad escape: unexpected byte 120 'x' at 4"},
        ErrorCase{"UnterminatedKey", R"({"launch)",
                  std::string(kTop) + "field name: unexpected EOF"},
        // Values of undeclared keys are read for syntax only.
        ErrorCase{"SkippedArrayTrailingComma", R"({"extra":[1,2,]})",
                  std::string(kSkipped) + "array: unexpected byte 93 ']' at 14"},
        ErrorCase{"SkippedArrayMissingComma", R"({"extra":[1 2]})",
                  std::string(kSkipped) + "array: \"]\" expected: unexpected byte 50 '2' at 12"},
        ErrorCase{"SkippedArrayOpen", R"({"extra":[)",
                  std::string(kSkipped) + "array: value or \"]\" expected: unexpected EOF"},
        ErrorCase{"SkippedArrayUnterminated", R"({"extra":[1)",
                  std::string(kSkipped) + "array: \",\" or \"]\" expected: unexpected EOF"},
        ErrorCase{"SkippedObjectTrailingComma", R"({"extra":{"a":1,}})",
                  std::string(kSkipped) + "object: '\"' expected: unexpected byte 125 '}' at 16"},
        ErrorCase{"SkippedObjectKeyNotString", R"({"extra":{1:2}})",
                  std::string(kSkipped) + "object: '\"' expected: unexpected byte 49 '1' at 10"},
        ErrorCase{"SkippedObjectBadKey", R"({"extra":{"a\z":2}})",
                  std::string(kSkipped) +
                      "object: read field name: bad escape: unexpected byte 122 'z' at 13"},
        ErrorCase{"SkippedObjectMissingColon", R"({"extra":{"a" 1}})",
                  std::string(kSkipped) + "object: \":\" expected: unexpected byte 49 '1' at 14"},
        ErrorCase{"SkippedObjectUnterminated", R"({"extra":{"a":1)",
                  std::string(kSkipped) + "object: \",\" or \"}\" expected: unexpected EOF"},
        ErrorCase{"SkippedObjectGarbage", R"({"extra":{"a":1]})",
                  std::string(kSkipped) + "object: \"}\" expected: unexpected byte 93 ']' at 15"},
        ErrorCase{"SkippedString", R"({"extra":"ab)",
                  std::string(kSkipped) + "str: unexpected EOF"},
        ErrorCase{"SkippedNestedString", R"({"extra":[{"a":["x\u00"]}]})",
                  std::string(kSkipped) +
                      "array: object: array: str: read u4: unexpected byte 34 '\"' at 22"},
        ErrorCase{"SkippedNumber", R"({"extra":[01]})",
                  std::string(kSkipped) + "array: number: leading zero"},
        ErrorCase{"SkippedLiteral", R"({"extra":[nul]})",
                  std::string(kSkipped) + "array: unexpected byte 93 ']' at 13"},
        ErrorCase{"SkippedBadStart", R"({"extra":})",
                  std::string(kSkipped) + "unexpected byte 125 '}' at 9"},
        ErrorCase{"SkippedHighByte", "{\"extra\":\xC3}",
                  std::string(kSkipped) + "unexpected byte 195 '\xC3\x83' at 9"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(DecodeTest, DateTimeErrorIsTheParsersText) {
  const std::string want = core::ParseRFC3339("2024-05-01").error().Text();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(DecodeError(R"({"launch_datetime":"2024-05-01"})"), Field("launch_datetime", want));
  // A date-time without a zone is no RFC 3339 date-time.
  EXPECT_NE(DecodeError(R"({"stop_datetime":"2024-05-01T12:00:00"})"), "");
}

TEST(DecodeTest, KeysAreComparedAfterUnescaping) {
  PredictionParameters p;
  ASSERT_FALSE(p.UnmarshalJSON(R"({"launch\u005flatitude":3,"\u0066ormat":"x\"y"})"));
  EXPECT_EQ(p.LaunchLatitude, OptFloat64(3));
  EXPECT_EQ(p.Format.Value.Text(), "x\"y");
  // Keys are case-sensitive: an unknown key is dropped.
  PredictionParameters q;
  ASSERT_FALSE(q.UnmarshalJSON(R"({"Launch_Latitude":3})"));
  EXPECT_FALSE(q.LaunchLatitude.IsSet());
}

TEST(DecodeTest, StringEscapes) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},            // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                         // high surrogate, then no low one
      {"\"caf\xC3\xA9 \xFF\"", "caf\xC3\xA9 \xFF"},  // bytes are not checked for UTF-8
      {R"(  "a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    std::string got;
    ASSERT_FALSE(r.Str(&got)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(DecodeTest, Numbers) {
  struct Case {
    std::string json;
    double want;
  };
  const Case cases[] = {
      {"52.5", 52.5},
      {"-1.25", -1.25},
      {"0", 0},
      {"1e2", 100},
      {"1E+2", 100},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"123456789012345678", 123456789012345678.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"0.30000000000000004", 0.30000000000000004},
      {"9007199254740993", 9007199254740992.0},  // rounds to nearest even
      {"1e-400", 0},                             // underflow is not a range error
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    double got = -1;
    ASSERT_FALSE(r.Float64(&got)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
  JsonReader r("-0");
  double z = 1;
  ASSERT_FALSE(r.Float64(&z));
  EXPECT_TRUE(std::signbit(z));
}

PredictionParameters DecodeOk(std::string_view body) {
  PredictionParameters p;
  const core::Error err = p.UnmarshalJSON(body);
  EXPECT_FALSE(err) << body << ": " << err.Text();
  return p;
}

TEST(DecodeTest, SuccessfulBodies) {
  PredictionParameters defaults;
  defaults.setDefaults();
  EXPECT_EQ(DecodeOk("{}"), defaults);

  PredictionParameters p = DecodeOk(R"({"format":"xml"})");
  EXPECT_EQ(p.Format.Value.Text(), "xml");
  EXPECT_FALSE(p.Format.Value.IsMember());

  EXPECT_EQ(DecodeOk(R"({"interpolate":true,"interpolate":false})").Interpolate, OptBool(false));
  EXPECT_EQ(DecodeOk(R"({"launch_latitude":1,"launch_latitude":2})").LaunchLatitude, OptFloat64(2));
  // The body's "interpolate" and "format" replace the defaults.
  p = DecodeOk(R"({"interpolate":true,"format":"json"})");
  EXPECT_EQ(p.Interpolate, OptBool(true));
  EXPECT_EQ(p.Format, OptPredictionParametersFormat(PredictionParametersFormat::kJSON));

  PredictionParameters want = defaults;
  want.AscentRate.SetTo(5);
  EXPECT_EQ(DecodeOk(R"({"extra":{"a":[1,2,{"b":null}]},"ascent_rate":5})"), want);

  // Whitespace around every token, and unknown values of every kind.
  want = defaults;
  want.Profile.SetTo(PredictionParametersProfile::kFloatProfile);
  EXPECT_EQ(DecodeOk(" {\n\t\"u1\" : true , \"u2\":-0.5e-3,\"u3\":\"\\u0041\",\"u4\":[],"
                     "\"u5\":{},\"u6\":null, \"u7\":[1e400,{\"\":[]}], \"profile\" : "
                     "\"float_profile\" } "),
            want);

  // Bytes after the first value are not looked at here.
  EXPECT_EQ(DecodeOk("{} trailing garbage"), defaults);
}

TEST(DecodeTest, ReaderReportsWhatFollows) {
  JsonReader r("{}  \n");
  PredictionParameters p;
  ASSERT_FALSE(p.Decode(r));
  EXPECT_TRUE(r.AtEnd());
  JsonReader r2("{} {}");
  ASSERT_FALSE(p.Decode(r2));
  EXPECT_FALSE(r2.AtEnd());
  EXPECT_EQ(r2.Offset(), 3u);
}

// A body whose undeclared member holds `levels` nested containers, alternating arrays and
// objects when mixed.
std::string Nested(int levels, bool mixed) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    const bool object = mixed && i % 2 == 1;
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return "{\"extra\":" + open + "1" + std::string(close.rbegin(), close.rend()) +
         ",\"ascent_rate\":7}";
}

TEST(DecodeTest, DepthLimit) {
  // The record's own object is one level, so 9999 nested values reach the limit exactly.
  PredictionParameters p;
  ASSERT_FALSE(p.UnmarshalJSON(Nested(JsonReader::kMaxDepth - 1, false)));
  EXPECT_EQ(p.AscentRate, OptFloat64(7));
  ASSERT_FALSE(p.UnmarshalJSON(Nested(JsonReader::kMaxDepth - 1, true)));

  std::string want(kSkipped);
  for (int i = 0; i < JsonReader::kMaxDepth; ++i) want += "array: ";
  want += "inc: depth: maximum";
  EXPECT_EQ(DecodeError(Nested(JsonReader::kMaxDepth, false)), want);

  // Far deeper and unterminated: the first level beyond the limit stops the walk.
  const std::string deep = "{\"extra\":" + std::string(100000, '[');
  EXPECT_EQ(DecodeError(deep), want);
}

void* DecodeDeepBodies(void* out) {
  auto* results = static_cast<std::vector<std::string>*>(out);
  for (int levels : {JsonReader::kMaxDepth - 1, JsonReader::kMaxDepth, 50000}) {
    PredictionParameters p;
    results->push_back(p.UnmarshalJSON(Nested(levels, true)).Text());
  }
  return nullptr;
}

TEST(DecodeTest, DeepNestingOnASmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  std::vector<std::string> results;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, DecodeDeepBodies, &results), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "");
  EXPECT_NE(results[1].find("inc: depth: maximum"), std::string::npos);
  EXPECT_EQ(results[1].rfind("decode PredictionParameters: callback: array: object: array: ", 0),
            0u);
  EXPECT_NE(results[2].find("inc: depth: maximum"), std::string::npos);
}

}  // namespace
}  // namespace velmora::rest
