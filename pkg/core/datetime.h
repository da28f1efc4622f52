#pragma once
// Date-times that keep the UTC offset they came with, read and written in RFC 3339. DateTime is
// a plain value; the functions are pure and safe to call from any thread. ParseRFC3339 allocates
// only to report a failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::core {

struct DateTime {
  TimePoint instant{};     // the instant, nanosecond resolution
  int32_t offset_sec = 0;  // the zone's offset east of UTC, in seconds

  // The same instant with the same offset.
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Go's time.Parse(time.RFC3339, s): "2006-01-02T15:04:05Z07:00" with an optional fraction of a
// second ("." or ",", any number of digits, cut to the nanosecond) and "Z" or "±hh:mm". Errors
// follow Go: "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as
// \"2006\"", "parsing time \"...\": month out of range" (also day, hour, minute, second and the
// offset's hour and minute), "parsing time \"...\": extra text: \"...\"". An instant outside
// what TimePoint holds (about the years 1678 to 2262) fails with "parsing time \"...\": time out
// of range".
Result<DateTime> ParseRFC3339(std::string_view s);

// RFC 3339 with whole seconds, "Z" for offset 0: "2024-05-01T12:00:00+03:00".
std::string FormatRFC3339(const DateTime& t);
void AppendRFC3339(std::string& out, const DateTime& t);
// RFC 3339 with the fraction of a second, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(const DateTime& t);
void AppendRFC3339Nano(std::string& out, const DateTime& t);

// A UTC date-time for the given instant.
inline DateTime UTC(TimePoint t) { return DateTime{t, 0}; }

}  // namespace velmora::core
