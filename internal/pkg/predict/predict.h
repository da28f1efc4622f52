#pragma once
// The flight-prediction engine: flies a normalised request through a WindField.
//
// Vertical motion follows the profile (see request.h for the inputs):
//   standard_profile: ascent at ascent_rate from the launch altitude to burst_altitude, then
//     descent under a parachute falling at descent_rate at sea level and faster above, as
//     √(ρ₀/ρ(h)) with the 1976 standard atmosphere;
//   float_profile: ascent at ascent_rate to float_altitude, then level flight until
//     stop_datetime; a stop reached during the ascent ends the flight there (ascent stage only);
//   custom_profile: as standard, with ascent_curve and descent_curve, when given, in place of
//     the constant ascent rate and of the parachute;
//   reverse_profile: the standard flight, flown backwards in time from the wanted landing point
//     (launch_latitude, launch_longitude) and the landing time it implies, to launch_datetime.
//     launch_altitude is still the launch site's altitude, and the wanted landing point lies on
//     the ground as a standard flight ends (below); flying the answer's launch site forward with
//     the same parameters lands at the wanted point.
// Without a ground model a flight ends at 0 m, or at the launch altitude when that is lower. With
// the forecast's own ground (the winds' heights file) or a terrain model (Options::terrain), the
// descent ends where it meets the ground under the balloon: the terrain's where the terrain model
// has data, else the forecast's, else sea level.
//
// Horizontal motion: the balloon drifts with the wind at its position, altitude and time,
// integrated with fourth-order Runge–Kutta at a fixed step in latitude and longitude over the
// WGS84 ellipsoid, through the altitudes the vertical motion gives: metres become degrees through
// the meridional and prime-vertical radii of curvature at the latitude, each lengthened by the
// balloon's altitude (geo.h). Poleward of kPolarCap, where longitude degenerates, the same
// integration runs on the position's unit vector instead, on the mean of the two radii;
// a path over a pole comes down the other side (latitude reflected, longitude turned by 180
// degrees). Every stage ends exactly at its planned altitude and time.
//
// Thread safety: Predict keeps no state of its own; it may run on any number of threads at once
// when the WindField allows concurrent reads.

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"
#include "internal/pkg/terrain/terrain.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/rest/flight_stage.h"

namespace velmora::predict {

// The integration step. On 30 km standard flights under the jet streams, halving it moves the
// landing point by about a metre, and doubling it by a few (bench/predict_bench.cpp measures
// both); the wind read, not the arithmetic, is what a step costs.
inline constexpr core::Duration kDefaultStep = std::chrono::seconds(10);
// Latitudes beyond which the integration runs on unit vectors.
inline constexpr double kPolarCap = 85;

struct Point {
  core::TimePoint time;
  double latitude;   // degrees, [-90, 90]
  double longitude;  // degrees, [-180, 180)
  double altitude;   // metres above sea level
};

// One stage's trajectory: its first point, one point per whole minute since the launch, its last
// point; times strictly increase. A stage's last point is the next stage's first.
struct StageTrack {
  rest::FlightStage stage;
  std::vector<Point> trajectory;
};

// Where the ground under a point came from.
enum class GroundSource {
  kSeaLevel,  // no model has data there
  kForecast,  // the forecast's orography (the winds' heights file)
  kTerrain,   // the terrain model
};

struct Flight {
  std::vector<StageTrack> stages;  // in flight order
  core::TimePoint cycle;           // the forecast cycle the winds came from
  // The launch altitude the flight climbed from when the request left it to the model's ground.
  std::optional<double> launch_altitude;
  // Where the ground at the landing point came from.
  GroundSource landing_ground = GroundSource::kSeaLevel;
};

struct Options {
  // Must be positive and divide one minute; any other value is replaced by kDefaultStep.
  core::Duration step = kDefaultStep;
  // The terrain model the descent ends on where it has data; nullptr: none. Must outlive the
  // call and allow concurrent lookups.
  const terrain::Model* terrain = nullptr;
};

// The altitude a flight ends at: there is no terrain model, so the ground is sea level, or the
// launch altitude when that is lower (a launch below sea level).
double GroundAltitude(double launch_altitude);

// Predicts the flight. Errors: errcodes::ErrNoGribDataset when the request names a dataset other
// than wind's cycle; errcodes::ErrTimeOutOfBounds when the flight starts before the cycle or ends
// more than wind's horizon (48 hours by default) after it; errcodes::ErrDataProcessing when the
// winds hold values that are not finite numbers; any error of wind.At as it is.
core::Result<Flight> Predict(const Request& request, const WindField& wind,
                             const Options& options = {});

}  // namespace velmora::predict
