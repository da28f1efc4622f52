#include "pkg/core/datetime.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {

TEST(ParseRFC3339, KeepsOffsetAndNanoseconds) {
  struct Case {
    std::string_view in;
    int64_t unixNanos;
    int32_t offset;
    std::string_view formatted;  // whole seconds
    std::string_view nano;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800000000000, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.75+03:00", 1714554000750000000, 10800, "2024-05-01T12:00:00+03:00",
       "2024-05-01T12:00:00.75+03:00"},
      {"2024-05-01T12:00:00.000000001-05:30", 1714584600000000001, -19800,
       "2024-05-01T12:00:00-05:30", "2024-05-01T12:00:00.000000001-05:30"},
      {"2024-05-01T12:00:00,5Z", 1714564800500000000, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00.5Z"},
      // Digits past the ninth are cut, not rounded.
      {"2024-05-01T12:00:00.1234567899Z", 1714564800123456789, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00-00:00", 1714564800000000000, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00Z"},
      // The local date differs from the UTC date.
      {"2024-05-02T01:30:00+03:00", 1714602600000000000, 10800, "2024-05-02T01:30:00+03:00",
       "2024-05-02T01:30:00+03:00"},
      {"2024-02-29T23:59:59+24:00", 1709164799000000000, 86400, "2024-02-29T23:59:59+24:00",
       "2024-02-29T23:59:59+24:00"},
      // Go accepts a one-digit hour.
      {"2024-05-01T1:00:00Z", 1714525200000000000, 0, "2024-05-01T01:00:00Z",
       "2024-05-01T01:00:00Z"},
      // Before 1970 the whole second is the one below the instant.
      {"1969-12-31T23:59:59.5Z", -500000000, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      // The two ends of the nanosecond range.
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min(), 0,
       "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
      {"2262-04-12T02:47:16.854775807+03:00", std::numeric_limits<int64_t>::max(), 10800,
       "2262-04-12T02:47:16+03:00", "2262-04-12T02:47:16.854775807+03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<DateTime> r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->instant.time_since_epoch().count(), c.unixNanos);
    EXPECT_EQ(r->offset_sec, c.offset);
    EXPECT_EQ(FormatRFC3339(*r), c.formatted);
    EXPECT_EQ(FormatRFC3339Nano(*r), c.nano);
    const Result<DateTime> back = ParseRFC3339(FormatRFC3339Nano(*r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *r);
  }
}

TEST(ParseRFC3339, ErrorsNameTheFailingElement) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::string as = R"(" as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"20a4-05-01T12:00:00Z",
       R"(parsing time "20a4-05-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "20a4-05-01T12:00:00Z" as "2006")"},
      {"2024/05/01",
       R"(parsing time "2024/05/01" as "2006-01-02T15:04:05Z07:00": cannot parse "/05/01" as "-")"},
      {"2024-5-01T12:00:00Z",
       R"(parsing time "2024-5-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5-01T12:00:00Z" as "01")"},
      {"2024-05-01 12:00:00Z",
       R"(parsing time "2024-05-01 12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:00:00Z" as "T")"},
      {"2024-05-01t12:00:00z",
       R"(parsing time "2024-05-01t12:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:00:00z" as "T")"},
      {"2024-05-01T12:0:00Z",
       R"(parsing time "2024-05-01T12:0:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0:00Z" as "04")"},
      {"2024-05-01T12:00:5Z",
       R"(parsing time "2024-05-01T12:00:5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5Z" as "05")"},
      {"2024-05-01T12:00:00",
       R"(parsing time "2024-05-01T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T12:00:00+0300",
       R"(parsing time "2024-05-01T12:00:00+0300" as "2006-01-02T15:04:05Z07:00": cannot parse "+0300" as "Z07:00")"},
      {"2024-05-01T12:00:00 03:00",
       R"(parsing time "2024-05-01T12:00:00 03:00" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:00" as "Z07:00")"},
      {"2024-05-01T12:00:00++3:00",
       R"(parsing time "2024-05-01T12:00:00++3:00" as "2006-01-02T15:04:05Z07:00": cannot parse "++3:00" as "Z07:00")"},
      {"2024-05-01T12:00:00.Z",
       R"(parsing time "2024-05-01T12:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"\xC3\xA9",
       R"(parsing time "\xc3\xa9" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\xa9" as "2006")"},
      {"2024-05-01T12:00:00Zabc", R"(parsing time "2024-05-01T12:00:00Zabc": extra text: "abc")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2024-05-00T00:00:00Z", R"(parsing time "2024-05-00T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T12:60:00Z", R"(parsing time "2024-05-01T12:60:00Z": minute out of range)"},
      {"2024-05-01T12:00:60Z", R"(parsing time "2024-05-01T12:00:60Z": second out of range)"},
      {"2024-05-01T12:00:00+25:00",
       R"(parsing time "2024-05-01T12:00:00+25:00": time zone offset hour out of range)"},
      {"2024-05-01T12:00:00+03:61",
       R"(parsing time "2024-05-01T12:00:00+03:61": time zone offset minute out of range)"},
      {"2024-05-01T12:00:00+24:60",
       R"(parsing time "2024-05-01T12:00:00+24:60": time zone offset minute out of range)"},
      // What a 64-bit count of nanoseconds cannot hold.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
  };
  for (const Case& c : cases) {
    const Result<DateTime> r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in << " parsed as " << FormatRFC3339Nano(*r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(FormatRFC3339, AppendsAndWritesOffsetsInMinutes) {
  std::string out = "at ";
  AppendRFC3339(out, UTC(TimePoint(std::chrono::seconds(0))));
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");

  const TimePoint t(std::chrono::seconds(1714564800));
  EXPECT_EQ(FormatRFC3339(DateTime{t, -8 * 3600}), "2024-05-01T04:00:00-08:00");
  EXPECT_EQ(FormatRFC3339(DateTime{t, 5 * 3600 + 45 * 60}), "2024-05-01T17:45:00+05:45");
  // A zone with seconds shows its whole minutes, as Go writes it.
  EXPECT_EQ(FormatRFC3339(DateTime{t, 3600 + 30}), "2024-05-01T13:00:30+01:00");

  std::string nano;
  AppendRFC3339Nano(nano, DateTime{t + std::chrono::milliseconds(120), 0});
  EXPECT_EQ(nano, "2024-05-01T12:00:00.12Z");
}

}  // namespace
}  // namespace velmora::core
