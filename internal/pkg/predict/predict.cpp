#include "internal/pkg/predict/predict.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/date_time.h"
#include "internal/pkg/predict/geo.h"

namespace velmora::predict {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;
constexpr double kRadians = std::numbers::pi / 180.0;
constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr core::Duration kHorizon = std::chrono::hours(48);

struct State {
  double lat;  // degrees
  double lon;  // degrees
  double alt;  // metres
};

// d/dt of a State: degrees per second and metres per second.
struct Slope {
  double lat, lon, alt;
};

State advance(const State& y, double h, const Slope& k) {
  return {y.lat + h * k.lat, y.lon + h * k.lon, y.alt + h * k.alt};
}

struct Vec3 {
  double x, y, z;
};

Vec3 advance(const Vec3& p, double h, const Vec3& k) {
  return {p.x + h * k.x, p.y + h * k.y, p.z + h * k.z};
}

// Flies stages through the wind, one RK4 step at a time. Steps end on the multiples of the step
// since the launch (which include every whole minute) and on the stages' ends.
class Flyer {
 public:
  Flyer(const WindField& wind, core::TimePoint launch, int64_t step_ns)
      : wind_(wind), launch_(launch), step_ns_(step_ns) {}

  // Flies plan from its start to its end, or from its end back to its start, starting from y
  // (whose altitude is set to the plan's). Appends the stage's points in the order flown and
  // leaves y at the stage's other end.
  core::Error fly(const StagePlan& plan, bool backward, State& y, std::vector<Point>& out) {
    int64_t t = backward ? plan.end_ns : plan.start_ns;
    const int64_t stop = backward ? plan.start_ns : plan.end_ns;
    const double stop_altitude = backward ? plan.start_altitude : plan.end_altitude;
    y.alt = backward ? plan.end_altitude : plan.start_altitude;
    out.push_back(point(t, y));
    while (t != stop) {
      const int64_t next = backward ? std::max((t - 1) / step_ns_ * step_ns_, stop)
                                    : std::min((t / step_ns_ + 1) * step_ns_, stop);
      const bool polar = std::fabs(y.lat) > kPolarCap;
      if (core::Error err =
              polar ? stepOnSphere(plan.law, t, next, y) : stepInDegrees(plan.law, t, next, y)) {
        return err;
      }
      t = next;
      if (t == stop || t % kMinuteNs == 0) {
        // The planned altitude is exact; the integrated one differs from it by rounding.
        if (t == stop) y.alt = stop_altitude;
        out.push_back(point(t, y));
      }
    }
    // A stage too short to be told apart in nanoseconds still ends at its altitude.
    y.alt = stop_altitude;
    out.back().altitude = stop_altitude;
    return {};
  }

 private:
  Point point(int64_t t, const State& y) const {
    return {launch_ + core::Duration(t), y.lat, normalizeLongitude(y.lon), y.alt};
  }

  core::Result<grib::Wind> windAt(double lat, double lon, double alt, int64_t t) const {
    core::Result<grib::Wind> w = wind_.At(lat, lon, alt, launch_ + core::Duration(t));
    if (w.ok() && !(std::isfinite(w->u) && std::isfinite(w->v))) {
      return errcodes::ErrDataProcessing;
    }
    return w;
  }

  core::Error slope(const VerticalLaw& law, int64_t t, State y, Slope* k) const {
    // Only winds gone wild carry a stage point past a pole here (the polar cap is wide enough
    // for any real one); folding keeps the coordinates readable.
    foldOverPole(y.lat, y.lon);
    core::Result<grib::Wind> w = windAt(y.lat, y.lon, y.alt, t);
    if (!w.ok()) return w.error();
    const double cos_lat = std::max(std::cos(y.lat * kRadians), 1e-12);
    k->lat = w->v / kEarthRadius * kDegrees;
    k->lon = w->u / (kEarthRadius * cos_lat) * kDegrees;
    k->alt = law.Rate(y.alt);
    return {};
  }

  core::Error stepInDegrees(const VerticalLaw& law, int64_t t, int64_t next, State& y) const {
    const int64_t h_ns = next - t;
    const double h = static_cast<double>(h_ns) * 1e-9;
    const int64_t mid = t + h_ns / 2;
    Slope k1{}, k2{}, k3{}, k4{};
    if (core::Error err = slope(law, t, y, &k1)) return err;
    if (core::Error err = slope(law, mid, advance(y, h / 2, k1), &k2)) return err;
    if (core::Error err = slope(law, mid, advance(y, h / 2, k2), &k3)) return err;
    if (core::Error err = slope(law, next, advance(y, h, k3), &k4)) return err;
    const Slope k{(k1.lat + 2 * k2.lat + 2 * k3.lat + k4.lat) / 6,
                  (k1.lon + 2 * k2.lon + 2 * k3.lon + k4.lon) / 6,
                  (k1.alt + 2 * k2.alt + 2 * k3.alt + k4.alt) / 6};
    State n = advance(y, h, k);
    if (!(std::isfinite(n.lat) && std::isfinite(n.lon) && std::isfinite(n.alt))) {
      return errcodes::ErrDataProcessing;
    }
    foldOverPole(n.lat, n.lon);
    n.lon = normalizeLongitude(n.lon);
    y = n;
    return {};
  }

  // The slope of the unit vector p (not necessarily normalised) and of the altitude.
  core::Error slope(const VerticalLaw& law, int64_t t, const Vec3& p, double alt, Vec3* dp,
                    double* dalt) const {
    const double norm = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const double lat = std::asin(std::clamp(p.z / norm, -1.0, 1.0));
    // At a pole itself atan2 gives 0: the winds there are given in that meridian's frame too.
    const double lon = std::atan2(p.y, p.x);
    core::Result<grib::Wind> w = windAt(lat * kDegrees, lon * kDegrees, alt, t);
    if (!w.ok()) return w.error();
    const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    const double sin_lon = std::sin(lon), cos_lon = std::cos(lon);
    // u along the local east (−sin λ, cos λ, 0), v along the local north
    // (−sin φ cos λ, −sin φ sin λ, cos φ), in radians per second on the unit sphere.
    const double u = w->u / kEarthRadius, v = w->v / kEarthRadius;
    *dp = {-u * sin_lon - v * sin_lat * cos_lon, u * cos_lon - v * sin_lat * sin_lon, v * cos_lat};
    *dalt = law.Rate(alt);
    return {};
  }

  core::Error stepOnSphere(const VerticalLaw& law, int64_t t, int64_t next, State& y) const {
    const int64_t h_ns = next - t;
    const double h = static_cast<double>(h_ns) * 1e-9;
    const int64_t mid = t + h_ns / 2;
    const double phi = y.lat * kRadians, lambda = y.lon * kRadians;
    const Vec3 p{std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
    Vec3 k1{}, k2{}, k3{}, k4{};
    double a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    if (core::Error err = slope(law, t, p, y.alt, &k1, &a1)) return err;
    if (core::Error err = slope(law, mid, advance(p, h / 2, k1), y.alt + h / 2 * a1, &k2, &a2)) {
      return err;
    }
    if (core::Error err = slope(law, mid, advance(p, h / 2, k2), y.alt + h / 2 * a2, &k3, &a3)) {
      return err;
    }
    if (core::Error err = slope(law, next, advance(p, h, k3), y.alt + h * a3, &k4, &a4)) {
      return err;
    }
    const Vec3 k{(k1.x + 2 * k2.x + 2 * k3.x + k4.x) / 6, (k1.y + 2 * k2.y + 2 * k3.y + k4.y) / 6,
                 (k1.z + 2 * k2.z + 2 * k3.z + k4.z) / 6};
    const Vec3 n = advance(p, h, k);
    const double norm = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const double alt = y.alt + h * (a1 + 2 * a2 + 2 * a3 + a4) / 6;
    if (!(std::isfinite(norm) && norm > 0 && std::isfinite(alt))) {
      return errcodes::ErrDataProcessing;
    }
    y.lat = std::asin(std::clamp(n.z / norm, -1.0, 1.0)) * kDegrees;
    y.lon = normalizeLongitude(std::atan2(n.y, n.x) * kDegrees);
    y.alt = alt;
    return {};
  }

  const WindField& wind_;
  const core::TimePoint launch_;
  const int64_t step_ns_;
};

}  // namespace

core::Result<Flight> Predict(const Request& request, const WindField& wind,
                             const Options& options) {
  const core::TimePoint cycle = wind.Cycle();
  if (request.dataset && instantOf(*request.dataset) != cycle) return errcodes::ErrNoGribDataset;

  // Compared before subtracting: instants far apart do not fit a difference in nanoseconds.
  if (request.launch_time < cycle || request.launch_time > cycle + kHorizon) {
    return errcodes::ErrTimeOutOfBounds;
  }
  const int64_t left_ns = (cycle + kHorizon - request.launch_time).count();
  core::Result<std::vector<StagePlan>> plan =
      planStages(request, static_cast<double>(left_ns) / 1e9);
  if (!plan.ok()) return plan.error();
  if (plan->back().end_ns > left_ns) return errcodes::ErrTimeOutOfBounds;

  int64_t step_ns = options.step.count();
  if (step_ns <= 0 || kMinuteNs % step_ns != 0) step_ns = kDefaultStep.count();
  Flyer flyer(wind, request.launch_time, step_ns);

  Flight flight;
  flight.cycle = cycle;
  flight.stages.reserve(plan->size());
  const bool backward = request.profile == Profile::kReverse;
  State y{request.launch_latitude, request.launch_longitude, 0};
  if (!backward) {
    for (const StagePlan& stage : *plan) {
      StageTrack& track = flight.stages.emplace_back(StageTrack{stage.stage, {}});
      track.trajectory.reserve(static_cast<size_t>((stage.end_ns - stage.start_ns) / kMinuteNs) +
                               2);
      if (core::Error err = flyer.fly(stage, false, y, track.trajectory)) return err;
    }
    return flight;
  }
  // From the landing back to the launch; the answer tells the flight forwards.
  for (auto stage = plan->rbegin(); stage != plan->rend(); ++stage) {
    StageTrack& track = flight.stages.emplace_back(StageTrack{stage->stage, {}});
    if (core::Error err = flyer.fly(*stage, true, y, track.trajectory)) return err;
    std::reverse(track.trajectory.begin(), track.trajectory.end());
  }
  std::reverse(flight.stages.begin(), flight.stages.end());
  return flight;
}

}  // namespace velmora::predict
