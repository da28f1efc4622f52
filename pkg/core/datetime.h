#pragma once
// Date-times that keep the UTC offset they came with, read and written in RFC 3339. DateTime is
// a plain value; the functions are pure and safe to call from any thread. ParseRFC3339 allocates
// only to report a failure.
//
// A DateTime holds every instant that RFC 3339 can write, years 0000 to 9999 in any offset: whole
// seconds and the nanosecond fraction are kept apart, because 64 bits of nanoseconds since 1970
// (TimePoint) end in 1677 and 2262. Code that computes with the clock asks for Instant(), the one
// place where that narrower range is decided.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::core {

struct DateTime {
  int64_t seconds = 0;     // of the instant, since 1970-01-01T00:00:00Z (floor)
  int32_t nanos = 0;       // the fraction of the second, [0, 1e9)
  int32_t offset_sec = 0;  // the zone's offset east of UTC, in seconds

  // The same instant with the same offset.
  friend bool operator==(const DateTime&, const DateTime&) = default;
  // Earlier instants first; one instant in two offsets orders by the offset.
  friend auto operator<=>(const DateTime&, const DateTime&) = default;

  // The instant as a TimePoint; nullopt when it lies outside TimePoint's range (before
  // 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
  std::optional<TimePoint> Instant() const;
};

// A UTC date-time for the given instant.
DateTime UTC(TimePoint t);
// The given instant seen in a zone offset_sec east of UTC.
DateTime AtOffset(TimePoint t, int32_t offset_sec);

// RFC 3339 by the layout "2006-01-02T15:04:05Z07:00", whose elements the errors name ("2006" the
// year, "15" the hour, "Z07:00" the zone): four digits for the year, one or two for the hour, two
// for the others, an optional fraction of a second ("." or ",", any number of digits, cut to the
// nanosecond) and "Z" or "±hh:mm". Every year from 0000 to 9999 is accepted. Errors quote the
// input as TimeQuote does (detail/time_quote.h): "parsing time \"x\" as
// \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\"", "parsing time \"...\": month
// out of range" (also day, hour, minute, second and the offset's hour and minute), "parsing time
// \"...\": extra text: \"...\"".
Result<DateTime> ParseRFC3339(std::string_view s);

// RFC 3339 with whole seconds, "Z" for offset 0: "2024-05-01T12:00:00+03:00". The date and time
// are those at the value's own offset. A local year outside 0000 to 9999 (which no parsed value
// has) is written with a minus sign or a fifth digit: "-0001", "10000".
std::string FormatRFC3339(const DateTime& t);
void AppendRFC3339(std::string& out, const DateTime& t);
// RFC 3339 with the fraction of a second, at most nine digits, trailing zeros dropped and no
// point for a whole second: "2024-05-01T12:00:00.12Z", "2024-05-01T12:00:00Z".
std::string FormatRFC3339Nano(const DateTime& t);
void AppendRFC3339Nano(std::string& out, const DateTime& t);

}  // namespace velmora::core
