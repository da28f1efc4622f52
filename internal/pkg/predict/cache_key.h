#pragma once
// The key under which a computed answer is kept for requests that repeat. Two requests share a
// key exactly when they get the same answer from the same forecast cycle, byte for byte but for
// the answer's metadata: the key holds every value the flight is computed from, the launch and
// stop times to the nanosecond, the cycle, and the few parameters that only show in the answer's
// echo of the request (a date-time's UTC offset, the curves' texts as written, "interpolate").
// Values that differ only in their text (52.20 and 52.2, a longitude given as 370 or 10)
// share a key; numbers are compared by their bits, so -0 and 0, which the echo writes apart, do
// not. A pure function, safe from any thread.

#include <string>

#include "internal/pkg/predict/request.h"
#include "pkg/core/clock.h"

namespace velmora::predict {

// A compact binary key of request flown through the winds of cycle.
std::string CacheKey(const Request& request, core::TimePoint cycle);

}  // namespace velmora::predict
