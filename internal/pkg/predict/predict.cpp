#include "internal/pkg/predict/predict.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/date_time.h"
#include "internal/pkg/predict/detail/vertical.h"
#include "internal/pkg/predict/geo.h"
#include "pkg/core/strconv.h"

namespace velmora::predict {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;
constexpr double kRadians = std::numbers::pi / 180.0;
constexpr int64_t kMinuteNs = 60'000'000'000;

struct State {
  double lat;  // degrees
  double lon;  // degrees
  double alt;  // metres
};

// d/dt of a position: degrees per second.
struct Slope {
  double lat, lon;
};

struct Vec3 {
  double x, y, z;
};

Vec3 Advance(const Vec3& p, double h, const Vec3& k) {
  return {p.x + h * k.x, p.y + h * k.y, p.z + h * k.z};
}

// Flies stages through the wind, one RK4 step at a time. Steps end on the multiples of the step
// since the launch (which include every whole minute) and on the stages' ends.
class Flyer {
 public:
  Flyer(const WindField& wind, const terrain::Model* terrain, core::TimePoint launch,
        int64_t step_ns)
      : wind_(wind),
        terrain_(terrain),
        launch_(launch),
        step_ns_(step_ns),
        heights_(wind.HasHeights()) {}

  // The ground under a point: the terrain model's where it has data, else the forecast's when
  // the winds come with it, else the one given.
  double GroundAt(double lat, double lon, double otherwise) const {
    if (terrain_ != nullptr) {
      if (std::optional<double> g = terrain_->GroundAt(lat, lon)) return *g;
    }
    if (!heights_) return otherwise;
    return wind_.GroundAt(lat, lon).value_or(otherwise);
  }
  GroundSource SourceAt(double lat, double lon) const {
    if (terrain_ != nullptr && terrain_->GroundAt(lat, lon)) return GroundSource::kTerrain;
    if (heights_ && wind_.GroundAt(lat, lon)) return GroundSource::kForecast;
    return GroundSource::kSeaLevel;
  }

  // Flies a descent from the plan's start (forwards) until it meets the ground under the balloon,
  // or (backward, from the landing time given as plan.end_ns) back up from the ground to the
  // plan's start altitude: the fall through the forecast's own air, whose density sets the
  // parachute's speed, and the ground the model's. Appends the points as Fly does and returns
  // the time the stage ended at (forwards) or began at (backward), in ns since the launch; fails
  // with errcodes::ErrTimeOutOfBounds when that would lie beyond limit_ns or before 0.
  core::Result<int64_t> FlyToGround(const detail::StagePlan& plan, bool backward, double ground,
                                    int64_t limit_ns, State& y, std::vector<Point>& out) {
    int64_t t = backward ? plan.end_ns : plan.start_ns;
    y.alt = backward ? GroundAt(y.lat, y.lon, ground) : plan.start_altitude;
    out.push_back(PointAt(t, y));
    const double top = plan.start_altitude;
    // A burst at or under the ground there: the fall is over where it begins.
    if (!backward && y.alt <= GroundAt(y.lat, y.lon, ground)) {
      out.push_back(PointAt(t + 1, y));
      return t + 1;
    }
    for (;;) {
      const int64_t next = backward ? (t - 1) / step_ns_ * step_ns_ : (t / step_ns_ + 1) * step_ns_;
      if (backward ? next < 0 : next > limit_ns) return errcodes::ErrTimeOutOfBounds;
      const State from = y;
      core::Result<Step> step = FallStep(plan.law, from, t, next);
      if (!step) return step.error();
      if (core::Error err = Drift(*step, y)) return err;
      const double here = GroundAt(y.lat, y.lon, ground);
      const bool over = backward ? y.alt >= top : y.alt <= here;
      if (over) {
        // The step crossed the end: redo the part of it up to the crossing, found where the
        // altitude above the end changes sign, linearly within the step.
        const double d0 =
            backward ? top - from.alt : from.alt - GroundAt(from.lat, from.lon, ground);
        const double d1 = backward ? top - y.alt : y.alt - here;
        const double f = d0 <= 0 ? 0 : d0 / (d0 - d1);
        const int64_t end = t + std::llround(static_cast<double>(next - t) * f);
        y = from;
        if (end != t) {
          core::Result<Step> part = FallStep(plan.law, from, t, end);
          if (!part) return part.error();
          if (core::Error err = Drift(*part, y)) return err;
        }
        const int64_t stop = end != t ? end : (backward ? t - 1 : t + 1);
        y.alt = backward ? top : GroundAt(y.lat, y.lon, ground);
        out.push_back(PointAt(stop, y));
        return stop;
      }
      t = next;
      if (t % kMinuteNs == 0) out.push_back(PointAt(t, y));
    }
  }

  // Flies plan from its start to its end, or from its end back to its start, starting from y
  // (whose altitude is set to the plan's). Appends the stage's points in the order flown and
  // leaves y at the stage's other end.
  core::Error Fly(const detail::StagePlan& plan, bool backward, State& y, std::vector<Point>& out) {
    int64_t t = backward ? plan.end_ns : plan.start_ns;
    const int64_t stop = backward ? plan.start_ns : plan.end_ns;
    const double stop_altitude = backward ? plan.start_altitude : plan.end_altitude;
    y.alt = backward ? plan.end_altitude : plan.start_altitude;
    out.push_back(PointAt(t, y));
    while (t != stop) {
      const int64_t next = backward ? std::max((t - 1) / step_ns_ * step_ns_, stop)
                                    : std::min((t / step_ns_ + 1) * step_ns_, stop);
      const Step step = MakeStep(plan.law, t, next, y.alt);
      if (!std::isfinite(step.alt_end)) return errcodes::ErrDataProcessing;
      const bool polar = std::fabs(y.lat) > kPolarCap;
      if (core::Error err = polar ? StepOnSphere(step, y) : StepInDegrees(step, y)) return err;
      t = next;
      if (t == stop || t % kMinuteNs == 0) {
        // The planned altitude is exact; the integrated one differs from it by rounding.
        if (t == stop) y.alt = stop_altitude;
        out.push_back(PointAt(t, y));
      }
    }
    return {};
  }

  core::TimePoint TimeAt(int64_t t) const { return launch_ + core::Duration(t); }

 private:
  Point PointAt(int64_t t, const State& y) const {
    return {launch_ + core::Duration(t), y.lat, NormalizeLongitude(y.lon), y.alt};
  }

  core::Result<grib::Wind> WindAt(double lat, double lon, double alt, int64_t t) const {
    core::Result<grib::Wind> w = wind_.At(lat, lon, alt, launch_ + core::Duration(t));
    if (w.ok() && !(std::isfinite(w->u) && std::isfinite(w->v))) {
      return errcodes::ErrDataProcessing;
    }
    return w;
  }

  // One step from t to next (either way in time). Its altitudes come from the vertical law,
  // which knows them without the wind; the drift is integrated through them.
  struct Step {
    int64_t t, mid, next;  // ns since the launch
    double h;              // next − t in seconds
    double alt_start, alt_mid, alt_end;
  };
  static Step MakeStep(const detail::VerticalLaw& law, int64_t t, int64_t next, double alt) {
    Step s{t, t + (next - t) / 2, next, static_cast<double>(next - t) * 1e-9, alt, 0, 0};
    s.alt_mid = law.Advance(alt, s.h / 2);
    s.alt_end = law.Advance(s.alt_mid, s.h / 2);
    return s;
  }

  // One step of a fall from t to next (either way in time): its altitudes by Runge–Kutta, the
  // midpoint's by the cubic through both ends. Through the forecast's air, the density is read
  // twice a step, where the step starts and where a first estimate ends it, over where the step
  // starts (the balloon drifts a kilometre in a step at most, over which the air's density does
  // not change measurably); in between, ln ρ is taken linear in altitude, as it is through a
  // layer of one temperature to well within the model's own error over the few hundred metres a
  // step falls.
  core::Result<Step> FallStep(const detail::VerticalLaw& law, const State& at, int64_t t,
                              int64_t next) const {
    Step s{t, t + (next - t) / 2, next, static_cast<double>(next - t) * 1e-9, at.alt, 0, 0};
    const double h = s.h;
    std::function<double(double)> rate = [&law](double alt) { return law.Rate(alt); };
    double a0 = s.alt_start, a1 = 0, ln0 = 0, ln1 = 0;
    if (heights_ && law.IsParachute()) {
      const auto density = [&](double alt, int64_t when) {
        return wind_.DensityAt(at.lat, at.lon, alt, launch_ + core::Duration(when));
      };
      core::Result<double> rho0 = density(a0, t);
      if (!rho0) return rho0.error();
      a1 = a0 - h * law.SeaLevelRate() * std::sqrt(atmosphere::kSeaLevelDensity / *rho0);
      core::Result<double> rho1 = density(a1, next);
      if (!rho1) return rho1.error();
      ln0 = std::log(*rho0);
      ln1 = std::log(*rho1);
      rate = [&, r = law.SeaLevelRate()](double alt) {
        const double f = a1 != a0 ? (alt - a0) / (a1 - a0) : 0;
        return -r * std::sqrt(atmosphere::kSeaLevelDensity / std::exp(ln0 + (ln1 - ln0) * f));
      };
    }
    const double k1 = rate(s.alt_start);
    const double k2 = rate(s.alt_start + h / 2 * k1);
    const double k3 = rate(s.alt_start + h / 2 * k2);
    const double k4 = rate(s.alt_start + h * k3);
    s.alt_end = s.alt_start + h * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
    s.alt_mid = (s.alt_start + s.alt_end) / 2 + h / 8 * (k1 - rate(s.alt_end));
    if (!std::isfinite(s.alt_end) || !std::isfinite(s.alt_mid)) return errcodes::ErrDataProcessing;
    return s;
  }

  // The drift of one step through its altitudes.
  core::Error Drift(const Step& step, State& y) const {
    const bool polar = std::fabs(y.lat) > kPolarCap;
    return polar ? StepOnSphere(step, y) : StepInDegrees(step, y);
  }

  core::Error SlopeAt(int64_t t, double lat, double lon, double alt, Slope* k) const {
    // Only winds gone wild carry a stage point past a pole here (the polar cap is wide enough
    // for any real one); folding keeps the coordinates readable.
    FoldOverPole(lat, lon);
    core::Result<grib::Wind> w = WindAt(lat, lon, alt, t);
    if (!w.ok()) return w.error();
    const double cos_lat = std::max(std::cos(lat * kRadians), 1e-12);
    const Radii r = RadiiOfCurvature(lat * kRadians);
    k->lat = w->v / (r.meridional + alt) * kDegrees;
    k->lon = w->u / ((r.prime_vertical + alt) * cos_lat) * kDegrees;
    return {};
  }

  core::Error StepInDegrees(const Step& s, State& y) const {
    const double h = s.h;
    Slope k1{}, k2{}, k3{}, k4{};
    if (core::Error err = SlopeAt(s.t, y.lat, y.lon, s.alt_start, &k1)) return err;
    if (core::Error err =
            SlopeAt(s.mid, y.lat + h / 2 * k1.lat, y.lon + h / 2 * k1.lon, s.alt_mid, &k2)) {
      return err;
    }
    if (core::Error err =
            SlopeAt(s.mid, y.lat + h / 2 * k2.lat, y.lon + h / 2 * k2.lon, s.alt_mid, &k3)) {
      return err;
    }
    if (core::Error err = SlopeAt(s.next, y.lat + h * k3.lat, y.lon + h * k3.lon, s.alt_end, &k4)) {
      return err;
    }
    double lat = y.lat + h * (k1.lat + 2 * k2.lat + 2 * k3.lat + k4.lat) / 6;
    double lon = y.lon + h * (k1.lon + 2 * k2.lon + 2 * k3.lon + k4.lon) / 6;
    if (!(std::isfinite(lat) && std::isfinite(lon))) return errcodes::ErrDataProcessing;
    FoldOverPole(lat, lon);
    y = {lat, NormalizeLongitude(lon), s.alt_end};
    return {};
  }

  // The slope of the unit vector p (not necessarily normalised).
  core::Error SlopeAt(int64_t t, const Vec3& p, double alt, Vec3* dp) const {
    const double norm = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const double lat = std::asin(std::clamp(p.z / norm, -1.0, 1.0));
    // At a pole itself atan2 gives 0: the winds there are given in that meridian's frame too.
    const double lon = std::atan2(p.y, p.x);
    core::Result<grib::Wind> w = WindAt(lat * kDegrees, lon * kDegrees, alt, t);
    if (!w.ok()) return w.error();
    const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    const double sin_lon = std::sin(lon), cos_lon = std::cos(lon);
    // u along the local east (−sin λ, cos λ, 0), v along the local north
    // (−sin φ cos λ, −sin φ sin λ, cos φ), in radians per second on the unit sphere. Poleward of
    // the cap the two radii of curvature differ by less than 4e-5 of either; their geometric
    // mean serves both directions.
    const Radii r = RadiiOfCurvature(lat);
    const double radius = std::sqrt(r.meridional * r.prime_vertical) + alt;
    const double u = w->u / radius, v = w->v / radius;
    *dp = {-u * sin_lon - v * sin_lat * cos_lon, u * cos_lon - v * sin_lat * sin_lon, v * cos_lat};
    return {};
  }

  core::Error StepOnSphere(const Step& s, State& y) const {
    const double h = s.h;
    const double phi = y.lat * kRadians, lambda = y.lon * kRadians;
    const Vec3 p{std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
    Vec3 k1{}, k2{}, k3{}, k4{};
    if (core::Error err = SlopeAt(s.t, p, s.alt_start, &k1)) return err;
    if (core::Error err = SlopeAt(s.mid, Advance(p, h / 2, k1), s.alt_mid, &k2)) return err;
    if (core::Error err = SlopeAt(s.mid, Advance(p, h / 2, k2), s.alt_mid, &k3)) return err;
    if (core::Error err = SlopeAt(s.next, Advance(p, h, k3), s.alt_end, &k4)) return err;
    const Vec3 k{(k1.x + 2 * k2.x + 2 * k3.x + k4.x) / 6, (k1.y + 2 * k2.y + 2 * k3.y + k4.y) / 6,
                 (k1.z + 2 * k2.z + 2 * k3.z + k4.z) / 6};
    const Vec3 n = Advance(p, h, k);
    const double norm = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (!(std::isfinite(norm) && norm > 0)) return errcodes::ErrDataProcessing;
    y.lat = std::asin(std::clamp(n.z / norm, -1.0, 1.0)) * kDegrees;
    y.lon = NormalizeLongitude(std::atan2(n.y, n.x) * kDegrees);
    y.alt = s.alt_end;
    return {};
  }

  const WindField& wind_;
  const terrain::Model* const terrain_;
  const core::TimePoint launch_;
  const int64_t step_ns_;
  const bool heights_;
};

}  // namespace

double GroundAltitude(double launch_altitude) { return std::min(0.0, launch_altitude); }

namespace {

core::Error Invalid(const std::string& key, const std::string& reason) {
  return errcodes::New(400, "invalid parameter", {key + ": " + reason});
}

// The flight down to a ground model's ground (the terrain model's, the forecast's own in the
// cycle's heights file): the climb and a float as planned, the fall through the forecast's
// density when there is one (else the standard atmosphere's) down to the ground under the
// balloon. A reverse flight starts from the ground at the wanted landing point; the time its fall
// takes is not known before it is flown, so the landing time is sought, flying the fall back from
// it until it begins where the climb ends (a few passes: the fall's length changes little with its
// start).
core::Result<Flight> FlyToTheGround(Request request, Flyer& flyer, core::TimePoint cycle,
                                    int64_t left_ns) {
  const bool backward = request.profile == Profile::kReverse;
  // Without the ground somewhere (a heights file without it), the ground is sea level there, as
  // without heights.
  const double sea = GroundAltitude(request.launch_altitude);
  if (!request.launch_altitude_given) {
    request.launch_altitude = flyer.GroundAt(request.launch_latitude, request.launch_longitude, 0);
  }
  Flight flight;
  flight.cycle = cycle;
  const bool in_the_air = request.first_stage != rest::FlightStage::kAscent;
  for (int pass = 0; pass < 2; ++pass) {
    if (!in_the_air && (request.profile == Profile::kFloat
                            ? !(request.float_altitude > request.launch_altitude)
                            : !(request.burst_altitude > request.launch_altitude))) {
      const bool fl = request.profile == Profile::kFloat;
      return Invalid(fl ? "float_altitude" : "burst_altitude",
                     "must be above launch_altitude (the ground there: " +
                         core::FormatFloatG(request.launch_altitude) + " m)");
    }
    const double ground =
        backward ? flyer.GroundAt(request.launch_latitude, request.launch_longitude, sea) : sea;
    // Planned for the time bound alone: the fall's own length is known once it is flown.
    core::Result<std::vector<detail::StagePlan>> plan =
        detail::PlanStages(request, std::numeric_limits<double>::max(), ground);
    if (!plan.ok()) return plan.error();
    flight.stages.clear();
    State y{request.launch_latitude, request.launch_longitude, 0};
    if (!backward) {
      for (const detail::StagePlan& stage : *plan) {
        StageTrack& track = flight.stages.emplace_back(StageTrack{stage.stage, {}});
        if (stage.stage == rest::FlightStage::kDescent) {
          core::Result<int64_t> end =
              flyer.FlyToGround(stage, false, sea, left_ns, y, track.trajectory);
          if (!end) return end.error();
        } else {
          if (stage.end_ns > left_ns) return errcodes::ErrTimeOutOfBounds;
          if (core::Error err = flyer.Fly(stage, false, y, track.trajectory)) return err;
        }
      }
      if (!request.launch_altitude_given) flight.launch_altitude = request.launch_altitude;
      return flight;
    }
    detail::StagePlan fall = plan->back();
    const int64_t burst_ns = fall.start_ns;
    std::vector<Point> down;
    for (int k = 0; k < 8; ++k) {
      if (fall.end_ns > left_ns) return errcodes::ErrTimeOutOfBounds;
      y = State{request.launch_latitude, request.launch_longitude, 0};
      down.clear();
      core::Result<int64_t> began = flyer.FlyToGround(fall, true, sea, left_ns, y, down);
      if (!began) return began.error();
      const int64_t off = burst_ns - *began;
      if (off == 0) break;
      fall.end_ns += off;
      // Within a microsecond the burst is where the climb ends.
      if (std::llabs(off) <= 1000) {
        down.back().time = flyer.TimeAt(burst_ns);
        break;
      }
    }
    StageTrack& descent = flight.stages.emplace_back(StageTrack{fall.stage, std::move(down)});
    std::reverse(descent.trajectory.begin(), descent.trajectory.end());
    StageTrack& ascent = flight.stages.emplace_back(StageTrack{plan->front().stage, {}});
    if (core::Error err = flyer.Fly(plan->front(), true, y, ascent.trajectory)) return err;
    std::reverse(ascent.trajectory.begin(), ascent.trajectory.end());
    std::reverse(flight.stages.begin(), flight.stages.end());
    if (!request.launch_altitude_given) flight.launch_altitude = request.launch_altitude;
    // A launch altitude left to the ground: the ground at the launch site just found.
    if (request.launch_altitude_given || pass == 1) return flight;
    const Point& site = flight.stages.front().trajectory.front();
    const double there = flyer.GroundAt(site.latitude, site.longitude, 0);
    if (std::fabs(there - request.launch_altitude) < 1) return flight;
    request.launch_altitude = there;
  }
  return flight;
}

}  // namespace

core::Result<Flight> Predict(const Request& request, const WindField& wind,
                             const Options& options) {
  const core::TimePoint cycle = wind.Cycle();
  if (request.dataset && InstantOf(*request.dataset) != cycle) return errcodes::ErrNoGribDataset;

  // Compared before subtracting: instants far apart do not fit a difference in nanoseconds.
  const core::Duration horizon = wind.Horizon();
  if (request.launch_time < cycle || request.launch_time > cycle + horizon) {
    return errcodes::ErrTimeOutOfBounds;
  }
  const int64_t left_ns = (cycle + horizon - request.launch_time).count();
  int64_t step_ns = options.step.count();
  if (step_ns <= 0 || kMinuteNs % step_ns != 0) step_ns = kDefaultStep.count();
  Flyer flyer(wind, options.terrain, request.launch_time, step_ns);
  if (wind.HasHeights() || options.terrain != nullptr) {
    core::Result<Flight> flight = FlyToTheGround(request, flyer, cycle, left_ns);
    if (flight.ok()) {
      const Point& landing = flight->stages.back().trajectory.back();
      flight->landing_ground = flyer.SourceAt(landing.latitude, landing.longitude);
    }
    return flight;
  }

  core::Result<std::vector<detail::StagePlan>> plan = detail::PlanStages(
      request, static_cast<double>(left_ns) / 1e9, GroundAltitude(request.launch_altitude));
  if (!plan.ok()) return plan.error();
  if (plan->back().end_ns > left_ns) return errcodes::ErrTimeOutOfBounds;

  Flight flight;
  flight.cycle = cycle;
  flight.stages.reserve(plan->size());
  const bool backward = request.profile == Profile::kReverse;
  State y{request.launch_latitude, request.launch_longitude, 0};
  if (!backward) {
    for (const detail::StagePlan& stage : *plan) {
      StageTrack& track = flight.stages.emplace_back(StageTrack{stage.stage, {}});
      track.trajectory.reserve(static_cast<size_t>((stage.end_ns - stage.start_ns) / kMinuteNs) +
                               2);
      if (core::Error err = flyer.Fly(stage, false, y, track.trajectory)) return err;
    }
    return flight;
  }
  // From the landing back to the launch; the answer tells the flight forwards.
  for (auto stage = plan->rbegin(); stage != plan->rend(); ++stage) {
    StageTrack& track = flight.stages.emplace_back(StageTrack{stage->stage, {}});
    if (core::Error err = flyer.Fly(*stage, true, y, track.trajectory)) return err;
    std::reverse(track.trajectory.begin(), track.trajectory.end());
  }
  std::reverse(flight.stages.begin(), flight.stages.end());
  return flight;
}

}  // namespace velmora::predict
