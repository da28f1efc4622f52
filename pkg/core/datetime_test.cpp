#include "pkg/core/datetime.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace velmora::core {
namespace {

TEST(ParseRFC3339, KeepsOffsetAndNanoseconds) {
  struct Case {
    std::string_view in;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    std::string_view formatted;  // whole seconds
    std::string_view nano;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800, 0, 0, "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.75+03:00", 1714554000, 750000000, 10800, "2024-05-01T12:00:00+03:00",
       "2024-05-01T12:00:00.75+03:00"},
      {"2024-05-01T12:00:00.000000001-05:30", 1714584600, 1, -19800, "2024-05-01T12:00:00-05:30",
       "2024-05-01T12:00:00.000000001-05:30"},
      {"2024-05-01T12:00:00,5Z", 1714564800, 500000000, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00.5Z"},
      // Digits past the ninth are cut, not rounded.
      {"2024-05-01T12:00:00.1234567899Z", 1714564800, 123456789, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00-00:00", 1714564800, 0, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00Z"},
      // The local date differs from the UTC date.
      {"2024-05-02T01:30:00+03:00", 1714602600, 0, 10800, "2024-05-02T01:30:00+03:00",
       "2024-05-02T01:30:00+03:00"},
      {"2024-02-29T23:59:59+24:00", 1709164799, 0, 86400, "2024-02-29T23:59:59+24:00",
       "2024-02-29T23:59:59+24:00"},
      // A one-digit hour is accepted, and written back with two.
      {"2024-05-01T1:00:00Z", 1714525200, 0, 0, "2024-05-01T01:00:00Z", "2024-05-01T01:00:00Z"},
      // Before 1970 the whole second is the one below the instant.
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z"},
      // Every year RFC 3339 can write, far beyond what 64 bits of nanoseconds hold, with the local
      // date kept even where the UTC date falls in year -1 or 10000.
      {"0000-01-01T00:00:00.5+01:00", -62167222800, 500000000, 3600, "0000-01-01T00:00:00+01:00",
       "0000-01-01T00:00:00.5+01:00"},
      {"0000-02-29T12:00:00Z", -62162078400, 0, 0, "0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z"},
      {"0001-01-01T00:00:00+01:00", -62135600400, 0, 3600, "0001-01-01T00:00:00+01:00",
       "0001-01-01T00:00:00+01:00"},
      {"1677-09-21T00:12:42.999999999-00:30", -9223370238, 999999999, -1800,
       "1677-09-21T00:12:42-00:30", "1677-09-21T00:12:42.999999999-00:30"},
      {"1970-01-01T00:00:00.000000001-01:00", 3600, 1, -3600, "1970-01-01T00:00:00-01:00",
       "1970-01-01T00:00:00.000000001-01:00"},
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808, 0, "2262-04-11T23:47:16Z",
       "2262-04-11T23:47:16.854775808Z"},
      {"2263-01-01T00:00:00.25-05:30", 9246202200, 250000000, -19800, "2263-01-01T00:00:00-05:30",
       "2263-01-01T00:00:00.25-05:30"},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, 999999999, -86340,
       "9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.999999999-23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<DateTime> r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->seconds, c.seconds);
    EXPECT_EQ(r->nanos, c.nanos);
    EXPECT_EQ(r->offset_sec, c.offset);
    EXPECT_EQ(FormatRFC3339(*r), c.formatted);
    EXPECT_EQ(FormatRFC3339Nano(*r), c.nano);
    const Result<DateTime> back = ParseRFC3339(FormatRFC3339Nano(*r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *r);
  }
}

TEST(DateTime, InstantIsWhatTimePointHoldsAndNothingElse) {
  using Nanos = std::numeric_limits<int64_t>;
  struct Case {
    std::string_view in;
    std::optional<int64_t> unix_nanos;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00.75+03:00", 1714554000750000000},
      {"1969-12-31T23:59:59.5Z", -500000000},
      // The two ends of the nanosecond range and the first instants past them.
      {"1677-09-21T00:12:43.145224192Z", Nanos::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-12T02:47:16.854775807+03:00", Nanos::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<DateTime> r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::optional<TimePoint> instant = r->Instant();
    ASSERT_EQ(instant.has_value(), c.unix_nanos.has_value());
    if (!instant) continue;
    EXPECT_EQ(instant->time_since_epoch().count(), *c.unix_nanos);
    // And back: the same fields from the TimePoint.
    EXPECT_EQ(AtOffset(*instant, r->offset_sec), *r);
  }
}

TEST(DateTime, FromTimePointFloorsToTheSecondAndOrdersByInstant) {
  EXPECT_EQ(UTC(TimePoint(Duration(-1))), (DateTime{-1, 999999999, 0}));
  EXPECT_EQ(UTC(TimePoint(std::chrono::milliseconds(1500))), (DateTime{1, 500000000, 0}));
  EXPECT_EQ(AtOffset(TimePoint(Duration(std::numeric_limits<int64_t>::min())), -60),
            (DateTime{-9223372037, 145224192, -60}));

  const DateTime early = *ParseRFC3339("2024-05-01T12:00:00+03:00");  // 09:00 UTC
  const DateTime late = *ParseRFC3339("2024-05-01T10:00:00Z");
  EXPECT_LT(early, late);
  EXPECT_LT(*ParseRFC3339("0000-01-01T00:00:00Z"), *ParseRFC3339("0000-01-01T00:00:00.1Z"));
  EXPECT_NE(*ParseRFC3339("2024-05-01T12:00:00+03:00"), *ParseRFC3339("2024-05-01T09:00:00Z"))
      << "one instant in two offsets is two values";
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
      // Validity is judged on the local date as written, whatever year the instant is in.
      {"0000-02-30T00:00:00-01:00",
       R"(parsing time "0000-02-30T00:00:00-01:00": day out of range)"},
      {"9999-12-32T00:00:00Z", R"(parsing time "9999-12-32T00:00:00Z": day out of range)"},
      {"10000-01-01T00:00:00Z",
       R"(parsing time "10000-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0-01-01T00:00:00Z" as "-")"},
      {"-001-01-01T00:00:00Z",
       R"(parsing time "-001-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "-001-01-01T00:00:00Z" as "2006")"},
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
  EXPECT_EQ(FormatRFC3339(AtOffset(t, -8 * 3600)), "2024-05-01T04:00:00-08:00");
  EXPECT_EQ(FormatRFC3339(AtOffset(t, 5 * 3600 + 45 * 60)), "2024-05-01T17:45:00+05:45");
  // A zone with seconds shows its whole minutes: an RFC 3339 offset has no seconds.
  EXPECT_EQ(FormatRFC3339(AtOffset(t, 3600 + 30)), "2024-05-01T13:00:30+01:00");

  std::string nano;
  AppendRFC3339Nano(nano, UTC(t + std::chrono::milliseconds(120)));
  EXPECT_EQ(nano, "2024-05-01T12:00:00.12Z");

  // Local years outside 0000 to 9999 come only from values built by hand; they are written with
  // the digits they need, and the extremes of every field stay well defined.
  EXPECT_EQ(FormatRFC3339(DateTime{-62167219201, 0, 0}), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(DateTime{253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  for (const DateTime& extreme :
       {DateTime{std::numeric_limits<int64_t>::max(), 999999999,
                 std::numeric_limits<int32_t>::max()},
        DateTime{std::numeric_limits<int64_t>::min(), -1, std::numeric_limits<int32_t>::min()}}) {
    EXPECT_FALSE(FormatRFC3339Nano(extreme).empty());
    EXPECT_EQ(extreme.Instant(), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::core
