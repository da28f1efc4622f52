#pragma once
// The prediction parameters of the flight most tests fly: a standard profile launched from
// 52.2 N 0.1 E at sea level, 5 m/s up to a 30 km burst and 5 m/s down at sea level. Plain values,
// safe from any thread.

#include <string_view>

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::support {

// The date-time of an RFC 3339 text, which must parse.
core::DateTime DateTimeOf(std::string_view text);

// The standard flight's parameters (defaults applied), launched at launch.
rest::PredictionParameters StandardFlightParams(core::DateTime launch);

}  // namespace velmora::support
