#include "internal/pkg/track/repredict.h"

#include <algorithm>
#include <cmath>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "pkg/core/strconv.h"

namespace velmora::track {
namespace {

std::string Metres(double v) { return core::FormatFloatG(std::round(v)) + " m"; }

// The request of the rest of the flight from the last position, in the phase the track is in,
// made through ParseRequest so that it is checked and described as any other. A phase the balloon
// has left has nothing to check: a value just above it stands in for it, and the engine goes on
// from the phase it is in.
core::Result<predict::Request> RestOfFlight(const Plan& plan, const Position& last,
                                            const PhaseFit& phase, const RateFit& ascent,
                                            const RateFit& descent,
                                            std::vector<std::string>& notes) {
  rest::PredictionParameters p;
  p.setDefaults();
  p.LaunchLatitude.SetTo(last.latitude);
  p.LaunchLongitude.SetTo(last.longitude);
  p.LaunchAltitude.SetTo(last.altitude);
  p.LaunchDatetime.SetTo(core::UTC(last.time));
  const double above = last.altitude + 1;
  const bool climbing = phase.phase == Phase::kAscent;
  if (ascent.rate > 0) p.AscentRate.SetTo(ascent.rate);
  if (plan.float_profile) {
    p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
    if (!plan.stop_datetime) return predict::MissingParameter("stop_datetime");
    p.StopDatetime.SetTo(*plan.stop_datetime);
    double level = above;
    if (climbing) {
      if (!plan.float_altitude) return predict::MissingParameter("float_altitude");
      level = *plan.float_altitude;
      if (!(level > last.altitude)) {
        notes.push_back("float_altitude: the balloon has climbed beyond it, to " +
                        Metres(last.altitude) + "; it floats where it is");
        level = above;
      }
    }
    p.FloatAltitude.SetTo(level);
  } else {
    p.Profile.SetTo(rest::PredictionParametersProfile::kStandardProfile);
    double burst = above;
    if (climbing) {
      if (!plan.burst_altitude) return predict::MissingParameter("burst_altitude");
      burst = *plan.burst_altitude;
      if (!(burst > last.altitude)) {
        notes.push_back("burst_altitude: the balloon has climbed beyond it, to " +
                        Metres(last.altitude) + "; it bursts now");
        burst = above;
      }
    }
    p.BurstAltitude.SetTo(burst);
    p.DescentRate.SetTo(descent.rate);
  }
  core::Result<predict::Request> r = predict::ParseRequest(rest::OptPredictionParameters(p), {});
  if (!r.ok()) return r.error();
  if (phase.phase == Phase::kDescent) {
    r->first_stage = rest::FlightStage::kDescent;
    r->used.BurstAltitude.Reset();
    if (phase.burst) r->used.BurstAltitude.SetTo(phase.burst->altitude);
  } else if (phase.phase == Phase::kFloat && plan.float_profile) {
    r->first_stage = rest::FlightStage::kFloat;
    r->used.FloatAltitude.SetTo(last.altitude);
  } else if (phase.phase == Phase::kFloat) {
    notes.push_back("the balloon is level on a standard plan: it is taken to burst where it is");
    r->first_stage = rest::FlightStage::kDescent;
    r->used.BurstAltitude.SetTo(last.altitude);
  }
  return r;
}

}  // namespace

core::Result<Reprediction> Repredict(TrackRequest request, const predict::WindField& forecast,
                                     const predict::Options& options) {
  Reprediction out;
  core::Result<Cleaned> cleaned = Clean(std::move(request.track));
  if (!cleaned.ok()) return cleaned.error();
  out.cleaned = std::move(cleaned).value();
  const std::vector<Position>& kept = out.cleaned.kept;
  const Plan& plan = request.plan;
  const core::TimePoint cycle = forecast.Cycle(), end = cycle + forecast.Horizon();
  if (kept.back().time < cycle || kept.front().time > end) {
    return predict::InvalidParameter("track", "entirely outside the forecast's time range");
  }
  const Position& last = kept.back();

  // The air predictions fall through: the forecast's over the last position when it has its
  // heights, else the 1976 standard atmosphere.
  const core::TimePoint when = std::clamp(last.time, cycle, end);
  const auto density = [&](double altitude) {
    if (forecast.HasHeights()) {
      core::Result<double> rho = forecast.DensityAt(last.latitude, last.longitude, altitude, when);
      if (rho.ok()) return *rho;
    }
    return atmosphere::DensityAtAltitude(altitude);
  };
  out.phase = DetectPhase(kept, plan);
  core::Result<RateFit> ascent =
      FitAscentRate(kept, out.phase, plan.ascent_rate, out.phase.phase == Phase::kAscent);
  if (!ascent.ok()) return ascent.error();
  out.ascent = *ascent;
  // A standard flight comes down whatever its phase; a float does not.
  core::Result<RateFit> descent =
      FitDescentRate(kept, out.phase, plan.descent_rate, !plan.float_profile, density);
  if (!descent.ok()) return descent.error();
  out.descent = *descent;

  core::Result<predict::Request> rest =
      RestOfFlight(plan, last, out.phase, out.ascent, out.descent, out.notes);
  if (!rest.ok()) return rest.error();
  out.request = std::move(rest).value();

  if (plan.correct_winds) {
    std::vector<predict::DriftObservation> seen;
    for (const VelocitySample& v : ObservedVelocities(kept)) {
      seen.push_back({v.time, v.latitude, v.longitude, v.altitude, v.east, v.north});
    }
    out.corrections = predict::CorrectionsFrom(forecast, seen);
  }
  const predict::CorrectedWind corrected(forecast, out.corrections);
  core::Result<predict::Flight> flight = predict::Predict(out.request, corrected, options);
  if (!flight.ok()) return flight.error();
  out.flight = std::move(flight).value();
  if (core::Result<predict::Flight> plain = predict::Predict(out.request, forecast, options);
      plain.ok()) {
    out.uncorrected = std::move(plain).value();
  }
  return out;
}

}  // namespace velmora::track
