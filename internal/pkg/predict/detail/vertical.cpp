#include "internal/pkg/predict/detail/vertical.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/predict.h"

namespace velmora::predict::detail {
namespace {

// Where the 1976 standard atmosphere's layers meet, as geometric altitudes: the density's slope
// changes there, so quadrature pieces end at them. The standard gives them in geopotential
// metres on a sphere of 6,356,766 m.
const std::array<double, 6>& LayerBoundaries() {
  static const std::array<double, 6> table = [] {
    constexpr double kRadius = 6356766;
    constexpr std::array<double, 6> kGeopotential = {11000, 20000, 32000, 47000, 51000, 71000};
    std::array<double, 6> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = kRadius * kGeopotential[i] / (kRadius - kGeopotential[i]);
    }
    return t;
  }();
  return table;
}

double SeaLevelDensity() {
  static const double rho0 = atmosphere::DensityAtAltitude(0);
  return rho0;
}

// The atmosphere is evaluated only within the accepted altitudes: a step's altitude that strays
// a little past them (the parachute's integration near the ground) reads the nearest one.
double ClampAltitude(double h) { return std::clamp(h, kMinAltitude, kMaxAltitude); }

// √(ρ(h)/ρ₀): seconds per metre of a parachute falling at 1 m/s at sea level.
double ParachuteSlowness(double h) {
  return std::sqrt(atmosphere::DensityAtAltitude(ClampAltitude(h)) / SeaLevelDensity());
}

// ∫ₐᵇ √(ρ(h)/ρ₀) dh for a ≤ b: four-point Gauss–Legendre on pieces of at most 2 km that never
// straddle a layer boundary. Inside a layer the integrand is smooth and varies on a scale of
// about 15 km, so each piece is exact to far below a millisecond of flight.
double ParachuteIntegral(double a, double b) {
  constexpr double kPiece = 2000;
  constexpr std::array<double, 4> kNodes = {-0.8611363115940526, -0.3399810435848563,
                                            0.3399810435848563, 0.8611363115940526};
  constexpr std::array<double, 4> kWeights = {0.3478548451374538, 0.6521451548625461,
                                              0.6521451548625461, 0.3478548451374538};
  double sum = 0;
  double lo = a;
  while (lo < b) {
    double hi = b;
    for (double boundary : LayerBoundaries()) {
      if (boundary > lo && boundary < hi) hi = boundary;
    }
    const int pieces = std::max(1, static_cast<int>(std::ceil((hi - lo) / kPiece)));
    const double width = (hi - lo) / pieces;
    for (int i = 0; i < pieces; ++i) {
      const double mid = lo + width * (i + 0.5);
      double piece = 0;
      for (size_t k = 0; k < kNodes.size(); ++k) {
        piece += kWeights[k] * ParachuteSlowness(mid + kNodes[k] * width / 2);
      }
      sum += piece * width / 2;
    }
    lo = hi;
  }
  return sum;
}

int64_t Nanos(double seconds) { return std::llround(seconds * 1e9); }

}  // namespace

VerticalLaw VerticalLaw::Constant(double rate) { return {Kind::kConstant, rate, nullptr}; }
VerticalLaw VerticalLaw::ClimbAlong(const RateCurve& curve) {
  return {Kind::kClimbAlong, 0, &curve};
}
VerticalLaw VerticalLaw::FallAlong(const RateCurve& curve) { return {Kind::kFallAlong, 0, &curve}; }
VerticalLaw VerticalLaw::Parachute(double sea_level_rate) {
  return {Kind::kParachute, sea_level_rate, nullptr};
}

double VerticalLaw::Rate(double altitude) const {
  switch (kind_) {
    case Kind::kConstant:
      return rate_;
    case Kind::kClimbAlong:
      return curve_->At(altitude);
    case Kind::kFallAlong:
      return -curve_->At(altitude);
    case Kind::kParachute:
      return -rate_ / ParachuteSlowness(altitude);
  }
  return 0;
}

double VerticalLaw::Advance(double altitude, double seconds) const {
  switch (kind_) {
    case Kind::kConstant:
      return altitude + rate_ * seconds;
    case Kind::kClimbAlong:
      return curve_->AltitudeAfter(altitude, std::fabs(seconds), seconds >= 0);
    case Kind::kFallAlong:
      return curve_->AltitudeAfter(altitude, std::fabs(seconds), seconds < 0);
    case Kind::kParachute: {
      // One Runge–Kutta step is exact while it covers a few hundred metres; a fast fall (rates
      // up to kMaxRate, many times faster in the thin air high up) is cut into pieces of about
      // kParachutePiece each, judged by the rate where it starts. Within a piece that short the
      // rate changes by a few per cent at most, so the usual single step costs nothing more.
      constexpr double kParachutePiece = 250;
      const double k1 = Rate(altitude);
      auto step = [this](double h, double k1, double dt) {
        const double k2 = Rate(h + dt / 2 * k1);
        const double k3 = Rate(h + dt / 2 * k2);
        const double k4 = Rate(h + dt * k3);
        return h + dt * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
      };
      const double span = std::fabs(k1 * seconds);
      if (span <= kParachutePiece) return step(altitude, k1, seconds);
      const int pieces = static_cast<int>(std::min(std::ceil(span / kParachutePiece), 100000.0));
      const double dt = seconds / pieces;
      double h = step(altitude, k1, dt);
      for (int i = 1; i < pieces; ++i) h = step(h, Rate(h), dt);
      return h;
    }
  }
  return altitude;
}

double VerticalLaw::SecondsBetween(double from, double to) const {
  switch (kind_) {
    case Kind::kConstant:
      return (to - from) / rate_;
    case Kind::kClimbAlong:
    case Kind::kFallAlong:
      return curve_->SecondsBetween(from, to);
    case Kind::kParachute:
      return ParachuteIntegral(std::min(from, to), std::max(from, to)) / rate_;
  }
  return 0;
}

core::Result<std::vector<StagePlan>> PlanStages(const Request& r, double max_seconds,
                                                double landing_ground) {
  std::vector<StagePlan> plan;
  plan.reserve(2);
  double elapsed = 0;
  // Appends a stage of the given duration; false when the flight then runs too long. A stage
  // lasts at least a nanosecond, so that its two ends are two points in time.
  auto add = [&](rest::FlightStage stage, VerticalLaw law, double from, double to, double seconds) {
    const double end = elapsed + seconds;
    if (!(end <= max_seconds)) return false;
    const int64_t start_ns = plan.empty() ? 0 : plan.back().end_ns;
    plan.push_back({stage, law, from, to, start_ns, std::max(Nanos(end), start_ns + 1)});
    elapsed = end;
    return true;
  };

  if (r.profile == Profile::kFloat && r.first_stage == rest::FlightStage::kFloat) {
    const int64_t stop_ns = (r.stop_time - r.launch_time).count();
    if (!(static_cast<double>(stop_ns) / 1e9 <= max_seconds)) return errcodes::ErrTimeOutOfBounds;
    plan.push_back({rest::FlightStage::kFloat, VerticalLaw::Constant(0), r.launch_altitude,
                    r.launch_altitude, 0, std::max<int64_t>(stop_ns, 1)});
    return plan;
  }
  if (r.profile == Profile::kFloat) {
    const VerticalLaw climb = VerticalLaw::Constant(r.ascent_rate);
    const double reach = climb.SecondsBetween(r.launch_altitude, r.float_altitude);
    const int64_t stop_ns = (r.stop_time - r.launch_time).count();
    const double stop = static_cast<double>(stop_ns) / 1e9;
    if (!(stop <= max_seconds)) return errcodes::ErrTimeOutOfBounds;
    // reach is compared before it is rounded: a very slow climb may last longer than any
    // instant can say.
    if (!(reach < stop) || std::max<int64_t>(Nanos(reach), 1) >= stop_ns) {
      // Stopped on the way up: the flight ends where the climb had got to.
      const double reached = std::min(r.float_altitude, r.launch_altitude + r.ascent_rate * stop);
      plan.push_back({rest::FlightStage::kAscent, climb, r.launch_altitude, reached, 0, stop_ns});
      return plan;
    }
    const int64_t reach_ns = std::max<int64_t>(Nanos(reach), 1);
    plan.push_back(
        {rest::FlightStage::kAscent, climb, r.launch_altitude, r.float_altitude, 0, reach_ns});
    plan.push_back({rest::FlightStage::kFloat, VerticalLaw::Constant(0), r.float_altitude,
                    r.float_altitude, reach_ns, stop_ns});
    return plan;
  }

  const bool custom = r.profile == Profile::kCustom;
  const VerticalLaw climb = custom && r.ascent_curve ? VerticalLaw::ClimbAlong(*r.ascent_curve)
                                                     : VerticalLaw::Constant(r.ascent_rate);
  const VerticalLaw fall = custom && r.descent_curve ? VerticalLaw::FallAlong(*r.descent_curve)
                                                     : VerticalLaw::Parachute(r.descent_rate);
  const double ground = landing_ground;
  if (r.first_stage == rest::FlightStage::kDescent) {
    if (!add(rest::FlightStage::kDescent, fall, r.launch_altitude, ground,
             fall.SecondsBetween(r.launch_altitude, ground))) {
      return errcodes::ErrTimeOutOfBounds;
    }
    return plan;
  }
  if (!add(rest::FlightStage::kAscent, climb, r.launch_altitude, r.burst_altitude,
           climb.SecondsBetween(r.launch_altitude, r.burst_altitude)) ||
      !add(rest::FlightStage::kDescent, fall, r.burst_altitude, ground,
           fall.SecondsBetween(r.burst_altitude, ground))) {
    return errcodes::ErrTimeOutOfBounds;
  }
  return plan;
}

}  // namespace velmora::predict::detail
