#include "internal/pkg/ensemble/ensemble.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "internal/pkg/predict/rate_curve.h"
#include "internal/pkg/spread/random.h"

namespace velmora::ensemble {
namespace {

constexpr double kTiny = 1e-9;  // the lower end of a rate's range (0, kMaxRate]

double Minutes(const predict::Flight& f) {
  const predict::Point& first = f.stages.front().trajectory.front();
  const predict::Point& last = f.stages.back().trajectory.back();
  return std::chrono::duration<double, std::ratio<60>>(last.time - first.time).count();
}

void Record(const predict::Flight& f, std::optional<predict::Point>& launch,
            std::optional<predict::Point>& burst, std::optional<predict::Point>& landing) {
  launch = f.stages.front().trajectory.front();
  burst = f.stages.front().trajectory.back();
  landing = f.stages.back().trajectory.back();
}

// The request of member i: each parameter the profile uses drawn around its planned value, in a
// fixed order, whatever the profile, so that a member's draws do not depend on what it skips.
predict::Request Draw(const predict::Request& base, const Spreads& s, uint64_t seed, size_t i,
                      Member& m) {
  spread::Random random(seed, i);
  predict::Request r = base;
  const double floor = base.launch_altitude + 1;  // burst and float lie above the launch
  const double ascent = random.TruncatedNormal(1, s.ascent_rate, kTiny, 10);
  const double burst = random.TruncatedNormal(
      base.burst_altitude, base.burst_altitude * s.burst_altitude, floor, predict::kMaxAltitude);
  const double descent = random.TruncatedNormal(1, s.descent_rate, kTiny, 10);
  const double flt = random.TruncatedNormal(
      base.float_altitude, base.float_altitude * s.float_altitude, floor, predict::kMaxAltitude);
  r.ascent_rate = std::min(base.ascent_rate * ascent, predict::kMaxRate);
  r.descent_rate = std::min(base.descent_rate * descent, predict::kMaxRate);
  r.burst_altitude = burst;
  r.float_altitude = flt;
  if (base.ascent_curve) {
    r.ascent_curve = base.ascent_curve->Scaled(ascent);
    m.ascent_scale = ascent;
  }
  if (base.descent_curve) {
    r.descent_curve = base.descent_curve->Scaled(descent);
    m.descent_scale = descent;
  }
  // The planned cycle is the current one's business: members read the cycle they are given.
  r.dataset.reset();
  return r;
}

}  // namespace

core::Result<EnsembleResult> Fly(const predict::Request& base, std::span<const Cycle> cycles,
                                 const EnsembleRequest& request, const predict::Options& options,
                                 core::WorkPool& pool) {
  if (cycles.empty()) return core::New("no forecast cycle to fly through");
  EnsembleResult out;
  core::Result<predict::Flight> central = predict::Predict(base, *cycles[0].wind, options);
  if (!central.ok()) return central.error();
  out.central = std::move(central).value();
  if (static_cast<double>(request.members) * Minutes(out.central) > kMaxFlightMinutes) {
    return predict::InvalidParameter(
        "members", "too much work: members times the flight's minutes must not exceed " +
                       std::to_string(static_cast<int64_t>(kMaxFlightMinutes)));
  }
  out.cycles_used.push_back(0);
  if (request.all_cycles) {
    // An older cycle takes part when the planned flight can be flown through it.
    predict::Request unpinned = base;
    unpinned.dataset.reset();
    for (size_t c = 1; c < cycles.size(); ++c) {
      if (predict::Predict(unpinned, *cycles[c].wind, options).ok()) out.cycles_used.push_back(c);
    }
  }

  out.members.resize(static_cast<size_t>(request.members));
  pool.ForEach(out.members.size(), [&](size_t i) {
    Member& m = out.members[i];
    m.cycle = out.cycles_used[i % out.cycles_used.size()];
    m.request = Draw(base, request.spreads, request.seed, i, m);
    core::Result<predict::Flight> f = predict::Predict(m.request, *cycles[m.cycle].wind, options);
    if (!f.ok()) {
      m.error = f.error();
      return;
    }
    Record(*f, m.launch, m.burst, m.landing);
  });
  return out;
}

core::Result<std::vector<Launch>> FlyWindow(const predict::Request& base, const Cycle& cycle,
                                            core::TimePoint end, core::Duration step,
                                            const predict::Options& options, core::WorkPool& pool) {
  if (!(end > base.launch_time)) {
    return predict::InvalidParameter("window_end", "must be after launch_datetime");
  }
  if (step < std::chrono::minutes(10)) {
    return predict::InvalidParameter("window_step", "must be at least 10m");
  }
  const int64_t count = (end - base.launch_time) / step + 1;
  if (count > kMaxLaunches) {
    return predict::InvalidParameter(
        "window_step", "more than " + std::to_string(kMaxLaunches) + " launches up to window_end");
  }
  std::vector<Launch> launches(static_cast<size_t>(count));
  std::vector<std::optional<predict::Flight>> flights(launches.size());
  // The first launch's flight says how long each takes: the work is bounded before it is done.
  std::optional<double> minutes;
  for (size_t k = 0; k < launches.size() && !minutes; ++k) {
    predict::Request r = base;
    r.launch_time = base.launch_time + static_cast<int64_t>(k) * step;
    if (core::Result<predict::Flight> f = predict::Predict(r, *cycle.wind, options); f.ok()) {
      minutes = Minutes(*f);
    }
  }
  if (minutes && static_cast<double>(count) * *minutes > kMaxFlightMinutes) {
    return predict::InvalidParameter(
        "window_step", "too much work: launches times the flight's minutes must not exceed " +
                           std::to_string(static_cast<int64_t>(kMaxFlightMinutes)));
  }
  pool.ForEach(launches.size(), [&](size_t k) {
    Launch& l = launches[k];
    predict::Request r = base;
    r.launch_time = base.launch_time + static_cast<int64_t>(k) * step;
    l.time = r.launch_time;
    core::Result<predict::Flight> f = predict::Predict(r, *cycle.wind, options);
    if (!f.ok()) {
      l.error = f.error();
      return;
    }
    std::optional<predict::Point> launch;
    Record(*f, launch, l.burst, l.landing);
  });
  for (const Launch& l : launches) {
    if (!l.error) return launches;
  }
  return launches.front().error;
}

}  // namespace velmora::ensemble
