#pragma once
// The two conversions between the API's date-times and the engine's instants. Every other file
// goes through these, so that a change in how a date-time holds its instant touches only here.

#include <optional>

#include "pkg/core/clock.h"
#include "pkg/core/datetime.h"

namespace velmora::predict {

// The instant of a date-time; nothing when a TimePoint cannot hold it (such an instant lies far
// outside any forecast cycle).
inline std::optional<core::TimePoint> InstantOf(const core::DateTime& dt) { return dt.Instant(); }

// The UTC date-time of an instant.
inline core::DateTime UtcDateTime(core::TimePoint t) { return core::UTC(t); }

}  // namespace velmora::predict
