#pragma once
// Durations as Go's time package writes and reads them. Pure functions, safe to call from any
// thread; ParseDuration allocates only to report a failure.

#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::core {

// time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with units ns, us, µs (U+00B5 or U+03BC),
// ms, s, m, h; "0" alone means zero. Errors: "time: invalid duration \"x\"",
// "time: missing unit in duration \"x\"", "time: unknown unit \"d\" in duration \"1d\"".
Result<Duration> ParseDuration(std::string_view s);
// time.Duration.String(): "1h30m0s", "1.5s", "0s", "250ms".
std::string FormatDuration(Duration d);
// The duration in seconds as a double (the logger's and JSON's form).
double Seconds(Duration d);

}  // namespace velmora::core
