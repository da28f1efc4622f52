#pragma once
// The vertical side of a flight. A balloon's climb or fall does not depend on the wind, so every
// stage's altitudes and durations are known before the first wind is read: the engine plans the
// stages here, checks the flight against the forecast's time span, and only then drifts the
// balloon with the wind. Plain values and pure functions, safe from any thread.

#include <cstdint>
#include <vector>

#include "internal/pkg/predict/rate_curve.h"
#include "internal/pkg/predict/request.h"
#include "pkg/rest/flight_stage.h"

namespace velmora::predict::detail {

// The vertical speed of a stage as a function of altitude, m/s, positive upwards.
class VerticalLaw {
 public:
  // A constant speed (0 for level flight).
  static VerticalLaw Constant(double rate);
  // A climb along curve, which must outlive the law.
  static VerticalLaw ClimbAlong(const RateCurve& curve);
  // A fall along curve (its rates are speeds downwards), which must outlive the law.
  static VerticalLaw FallAlong(const RateCurve& curve);
  // A fall under a parachute: sea_level_rate at sea level, growing as √(ρ₀/ρ(h)) with the 1976
  // standard atmosphere's density ρ.
  static VerticalLaw Parachute(double sea_level_rate);

  // The altitude `seconds` after (negative: before) being at `altitude`. Exact for constant
  // rates and curves; for the parachute fourth-order Runge–Kutta steps of at most 250 m each,
  // which on the smooth standard atmosphere err by far less than a millimetre.
  double Advance(double altitude, double seconds) const;
  // Seconds to go from altitude `from` to altitude `to` (which lies in the law's direction).
  double SecondsBetween(double from, double to) const;

  // dh/dt at an altitude, in the standard atmosphere for the parachute.
  double Rate(double altitude) const;
  // Whether this is a parachute's fall, and its rate at sea level: what a fall through the
  // forecast's own air is computed from instead.
  bool IsParachute() const { return kind_ == Kind::kParachute; }
  double SeaLevelRate() const { return rate_; }

 private:
  enum class Kind : uint8_t { kConstant, kClimbAlong, kFallAlong, kParachute };
  VerticalLaw(Kind kind, double rate, const RateCurve* curve)
      : kind_(kind), rate_(rate), curve_(curve) {}

  Kind kind_;
  double rate_;
  const RateCurve* curve_;
};

// One stage as planned: its law, the altitudes it starts and ends at, and its times in
// nanoseconds since the launch. Consecutive stages share their boundary.
struct StagePlan {
  rest::FlightStage stage;
  VerticalLaw law;
  double start_altitude;
  double end_altitude;
  int64_t start_ns;
  int64_t end_ns;
};

// The stages of the request's flight, in forward order, the descent ending at landing_ground. Each
// lasts at least a nanosecond, so that its two ends are two points in time even for a burst a hair
// above the launch. Fails with errcodes::ErrTimeOutOfBounds when the flight would last longer than
// max_seconds (or forever).
core::Result<std::vector<StagePlan>> PlanStages(const Request& request, double max_seconds,
                                                double landing_ground);

}  // namespace velmora::predict::detail
