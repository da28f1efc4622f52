#include "pkg/core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, Values) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"30s", seconds(30)},
      {"45m", minutes(45)},
      {"6h", hours(6)},
      {"-1h", -hours(1)},
      {"+1h", hours(1)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"1h1h", hours(2)},
      {"1m0.5s", milliseconds(60500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ns", Duration(100)},
      {"1us", Duration(1000)},
      {"1\xC2\xB5s", Duration(1000)},  // U+00B5 MICRO SIGN
      {"1\xCE\xBCs", Duration(1000)},  // U+03BC GREEK SMALL LETTER MU
      {"1.5ms", Duration(1500000)},
      // Fractions are exact to the nanosecond even for hours; extra digits are dropped.
      {"0.1234567891234h", Duration(444444440844)},
      {"1.00000000000000000000001s", seconds(1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
  };
  for (const Case& c : cases) {
    const Result<Duration> r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // Non-ASCII and control bytes are escaped one by one as \xNN, so the text stays ASCII.
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      // Beyond the signed 64-bit range of nanoseconds.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const Case& c : cases) {
    const Result<Duration> r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in << " gave " << r->count();
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(FormatDuration, LikeGo) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {Duration(1500000), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(61), "1m1s"},
      {minutes(90), "1h30m0s"},
      {-minutes(90), "-1h30m0s"},
      {hours(24), "24h0m0s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    const Result<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

TEST(Seconds, AsDouble) {
  EXPECT_EQ(Seconds(hours(6)), 21600);
  EXPECT_EQ(Seconds(minutes(45)), 2700);
  EXPECT_EQ(Seconds(milliseconds(500)), 0.5);
  EXPECT_EQ(Seconds(-milliseconds(1500)), -1.5);
  EXPECT_EQ(Seconds(Duration(1)), 1e-9);
  EXPECT_EQ(Seconds(Duration(kMin)), -9223372036.854775808);
}

}  // namespace
}  // namespace velmora::core
