/*
 * Builds the standard flight's request parameters and turns time literals into date-times for
 * them.
 */
#include "tests/support/flight_params.h"

#include <cstdlib>

namespace velmora::support {

core::DateTime DateTimeOf(std::string_view text) {
  core::Result<core::DateTime> dt = core::ParseRFC3339(text);
  if (!dt.ok()) std::abort();  // a test's own constant is wrong
  return *dt;
}

rest::PredictionParameters StandardFlightParams(core::DateTime launch) {
  rest::PredictionParameters p;
  // Defaults come first, so that the explicit values below replace them and not the other way
  // round.
  p.setDefaults();
  p.LaunchLatitude.SetTo(52.2);
  p.LaunchLongitude.SetTo(0.1);
  p.LaunchDatetime.SetTo(launch);
  p.AscentRate.SetTo(5);
  p.BurstAltitude.SetTo(30000);
  p.DescentRate.SetTo(5);
  return p;
}

}  // namespace velmora::support
