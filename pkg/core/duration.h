#pragma once
// Durations as text, numbers with units summed ("1h30m", "1.5s"), the form of the service's
// settings. Pure functions, safe to call from any thread; ParseDuration allocates only to report
// a failure.

#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::core {

// "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with units ns, us, µs (U+00B5 or U+03BC), ms, s, m, h; "0"
// alone means zero; the sum must fit signed 64-bit nanoseconds (2562047h47m16.854775807s).
// Errors: "time: invalid duration \"x\"", "time: missing unit in duration \"x\"",
// "time: unknown unit \"d\" in duration \"1d\"".
Result<Duration> ParseDuration(std::string_view s);
// Hours, minutes and seconds with the seconds' fraction, no trailing zeros ("1h30m0s", "1.5s");
// below a second ms, µs (U+00B5) or ns ("250ms", "1.5µs", "42ns"); zero is "0s".
std::string FormatDuration(Duration d);
// The duration in seconds as a double (the logger's and JSON's form).
double Seconds(Duration d);

}  // namespace velmora::core
