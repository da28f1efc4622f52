#include "pkg/rest/json_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace velmora::rest {
namespace {

std::string FloatText(double v) {
  JsonWriter w;
  w.Float64(v);
  return w.Release();
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {52.5, "52.5"},
      {10, "10"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.25, "-1.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatText(c.v), c.want) << c.want;
}

TEST(JsonWriterTest, Strings) {
  JsonWriter w;
  w.Str(std::string("q\" b\\ t\t n\n r\r \x01\x1f\x7f <>& \xC3\xA9 \xFF") + '\0');
  EXPECT_EQ(w.Buffer(),
            "\"q\\\" b\\\\ t\\t n\\n r\\r \\u0001\\u001f\x7f <>& \xC3\xA9 \xFF\\u0000\"");
}

TEST(JsonWriterTest, CommasAndNesting) {
  JsonWriter w;
  w.ObjStart();
  w.FieldStart("a");
  w.ArrStart();
  w.Float64(1);
  w.ObjStart();
  w.ObjEnd();
  w.ArrStart();
  w.ArrEnd();
  w.Bool(true);
  w.Null();
  w.ArrEnd();
  w.FieldStart("k\"ey");
  w.ObjStart();
  w.FieldStart("x");
  w.Str("");
  w.FieldStart("y");
  w.Bool(false);
  w.ObjEnd();
  w.ObjEnd();
  EXPECT_EQ(w.Buffer(), R"({"a":[1,{},[],true,null],"k\"ey":{"x":"","y":false}})");
}

TEST(JsonWriterTest, DeepNestingKeepsCommas) {
  // Beyond the flags held inline.
  JsonWriter w;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    w.ArrStart();
    w.Float64(i);
    want += '[';
    want += std::to_string(i);
    want += ',';
  }
  for (int i = 0; i < 200; ++i) {
    w.Bool(true);
    w.ArrEnd();
    want += "true]";
    if (i + 1 < 200) want += ",";
  }
  EXPECT_EQ(w.Buffer(), want);
}

TEST(JsonWriterTest, DateTimes) {
  using namespace std::chrono;
  const auto t = core::TimePoint(sys_days(2024y / May / 1) + 12h + 750ms);
  struct Case {
    core::DateTime v;
    std::string want;
  };
  const Case cases[] = {
      {core::UTC(t), "\"2024-05-01T12:00:00Z\""},
      {core::AtOffset(t, 3 * 3600), "\"2024-05-01T15:00:00+03:00\""},
      {core::AtOffset(t, -(5 * 3600 + 30 * 60)), "\"2024-05-01T06:30:00-05:30\""},
      // Fractions are dropped toward the earlier second, before 1970 too.
      {core::UTC(core::TimePoint(-500ms)), "\"1969-12-31T23:59:59Z\""},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    w.DateTime(c.v);
    EXPECT_EQ(w.Buffer(), c.want);
  }
}

TEST(JsonWriterTest, ReleaseEmptiesTheWriter) {
  JsonWriter w;
  w.ArrStart();
  w.Float64(1);
  EXPECT_EQ(w.Release(), "[1");
  w.ArrStart();
  w.Float64(2);
  w.ArrEnd();
  EXPECT_EQ(w.Buffer(), "[2]");
}

}  // namespace
}  // namespace velmora::rest
