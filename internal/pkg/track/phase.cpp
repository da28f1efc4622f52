#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/pkg/predict/rate_curve.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/track/robust.h"
#include "internal/pkg/track/track.h"

namespace velmora::track {
namespace {

using Span = std::span<const Position>;

// The index of the highest position (the first of equals); kept is not empty.
size_t PeakIndex(Span kept) {
  size_t peak = 0;
  for (size_t i = 1; i < kept.size(); ++i) {
    if (kept[i].altitude > kept[peak].altitude) peak = i;
  }
  return peak;
}

// The last position up to end (inclusive) within kLaunchBand of the lowest one up to end.
size_t LaunchIndex(Span kept, size_t end) {
  double lowest = kept[0].altitude;
  for (size_t i = 1; i <= end; ++i) lowest = std::min(lowest, kept[i].altitude);
  size_t launch = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (kept[i].altitude <= lowest + kLaunchBand) launch = i;
  }
  return launch;
}

// The first index of the phase window (which runs to the end of kept), not before bound unless
// fewer than two positions lie from bound on.
size_t WindowStart(Span kept, size_t bound) {
  const size_t n = kept.size();
  const core::TimePoint last = kept[n - 1].time;
  size_t w = bound;
  while (w < n && SecondsBetween(kept[w].time, last) > kPhaseWindowSeconds) ++w;
  const size_t min_positions = static_cast<size_t>(kPhaseWindowMinPositions);
  if (n - w < min_positions) w = n >= min_positions ? n - min_positions : 0;
  w = std::max(w, bound);
  if (n - w < 2) w = n - std::min<size_t>(n, 2);
  return w;
}

// The Theil–Sen slope of altitude against time over kept[from, to), m/s; 0 without a slope.
double VerticalRate(Span kept, size_t from, size_t to) {
  std::vector<double> t, h;
  t.reserve(to - from);
  h.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    t.push_back(SecondsBetween(kept[from].time, kept[i].time));
    h.push_back(kept[i].altitude);
  }
  return TheilSenSlope(t, h).value_or(0);
}

// The median height over the phase window: the level a float holds.
double FloatLevel(Span kept) {
  const size_t w = WindowStart(kept, LaunchIndex(kept, PeakIndex(kept)));
  std::vector<double> h;
  for (size_t i = w; i < kept.size(); ++i) h.push_back(kept[i].altitude);
  return MedianOf(h).value_or(kept.back().altitude);
}

// The index of the ascent's last position.
size_t AscentEnd(Span kept, const PhaseFit& phase) {
  const size_t n = kept.size();
  switch (phase.phase) {
    case Phase::kAscent:
      return n - 1;
    case Phase::kDescent: {
      if (!phase.burst) return n - 1;
      // The last position not after the burst: the burst itself when it is one of kept.
      size_t end = 0;
      while (end + 1 < n && kept[end + 1].time <= phase.burst->time) ++end;
      return end;
    }
    case Phase::kFloat: {
      const double level = FloatLevel(kept);
      size_t end = 0;
      while (end + 1 < n && kept[end].altitude < level - kFloatBand) ++end;
      return end;
    }
  }
  return n - 1;
}

// The plan's rate when the fit failed, or the error when it was needed and the plan has none.
core::Result<RateFit> Planned(std::optional<double> planned, bool needed, std::string_view key) {
  if (planned) return RateFit{*planned, false};
  if (needed) return predict::InvalidParameter(key, "too few positions to fit it and none given");
  return RateFit{};
}

bool EnoughToFit(Span kept, size_t from, size_t to) {
  return to > from && to - from >= static_cast<size_t>(kMinFitPositions) &&
         SecondsBetween(kept[from].time, kept[to - 1].time) >= kMinFitSeconds;
}

// ∫ sqrt(density(h) / kSeaLevelDensity) dh from a fixed lowest height, on a grid of steps of at
// most kDensityStep over [lo, hi], read anywhere within it by one more Simpson step.
class DensityIntegral {
 public:
  DensityIntegral(double lo, double hi, const std::function<double(double)>& density)
      : lo_(lo), density_(density) {
    const double span = hi - lo;
    const size_t steps = span > 0 ? static_cast<size_t>(std::ceil(span / kDensityStep)) : 0;
    step_ = steps > 0 ? span / static_cast<double>(steps) : 0;
    cumulative_.assign(steps + 1, 0);
    for (size_t k = 0; k < steps; ++k) {
      const double a = lo + step_ * static_cast<double>(k);
      cumulative_[k + 1] = cumulative_[k] + Simpson(a, a + step_);
    }
  }

  double At(double h) const {
    if (step_ == 0) return 0;
    const double cells = (h - lo_) / step_;
    size_t k = cells > 0 ? static_cast<size_t>(cells) : 0;
    k = std::min(k, cumulative_.size() - 2);
    const double a = lo_ + step_ * static_cast<double>(k);
    return cumulative_[k] + Simpson(a, h);
  }

 private:
  double Root(double h) const { return std::sqrt(density_(h) / kSeaLevelDensity); }
  double Simpson(double a, double b) const {
    if (a == b) return 0;
    return (b - a) / 6 * (Root(a) + 4 * Root((a + b) / 2) + Root(b));
  }

  double lo_;
  double step_ = 0;
  const std::function<double(double)>& density_;
  std::vector<double> cumulative_;
};

}  // namespace

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kAscent:
      return "ascent";
    case Phase::kFloat:
      return "float";
    case Phase::kDescent:
      return "descent";
  }
  return "ascent";
}

PhaseFit DetectPhase(std::span<const Position> kept, const Plan& plan) {
  PhaseFit out;
  if (kept.size() < 2) return out;
  const size_t n = kept.size();
  const size_t peak = PeakIndex(kept);
  double lowest = kept[0].altitude;
  for (size_t i = 1; i <= peak; ++i) lowest = std::min(lowest, kept[i].altitude);
  const double climb = kept[peak].altitude - lowest;
  const double drop = kept[peak].altitude - kept[n - 1].altitude;
  const bool climbed = climb >= kMinClimb;
  const bool fell = drop > kBurstDrop;
  // After a fall the window starts at the peak, so that a minute of fall is not outvoted by the
  // climb before it; after a climb at the launch, so that time on the ground does not slow it.
  const size_t bound = fell ? peak : (climbed ? LaunchIndex(kept, peak) : 0);
  out.vertical_rate = VerticalRate(kept, WindowStart(kept, bound), n);

  // A flight that lost most of its climb and does not rise again fell, whatever its rate now: it
  // may lie on the ground.
  const bool sank = drop > kLandedShare * climb && out.vertical_rate < kFloatRateFloatPlan;
  const double band = plan.float_profile ? kFloatRateFloatPlan : kFloatRateStandardPlan;
  if (fell && (out.vertical_rate < kDescentRate || sank)) {
    out.phase = Phase::kDescent;
    out.burst = kept[peak];
  } else if (climbed && std::fabs(out.vertical_rate) < band) {
    out.phase = Phase::kFloat;
  } else {
    out.phase = Phase::kAscent;
  }
  return out;
}

core::Result<RateFit> FitAscentRate(std::span<const Position> kept, const PhaseFit& phase,
                                    std::optional<double> planned, bool needed) {
  if (kept.size() >= 2) {
    const size_t end = AscentEnd(kept, phase);
    size_t from = LaunchIndex(kept, end);
    while (from < end && SecondsBetween(kept[from].time, kept[end].time) > kAscentWindowSeconds) {
      ++from;
    }
    if (EnoughToFit(kept, from, end + 1)) {
      const double rate = VerticalRate(kept, from, end + 1);
      if (rate >= kMinAscentRate && rate <= predict::kMaxRate) return RateFit{rate, true};
    }
  }
  return Planned(planned, needed, "ascent_rate");
}

core::Result<RateFit> FitDescentRate(std::span<const Position> kept, const PhaseFit& phase,
                                     std::optional<double> planned, bool needed,
                                     const std::function<double(double altitude)>& density) {
  if (phase.phase == Phase::kDescent && phase.burst && density) {
    size_t from = 0;
    while (from < kept.size() &&
           SecondsBetween(phase.burst->time, kept[from].time) < kDescentSkipSeconds) {
      ++from;
    }
    // Up to the landing: positions on the ground would add time without fall.
    size_t to = from;
    while (to < kept.size() && kept[to].altitude > kept.back().altitude + kLaunchBand) ++to;
    to = std::min(to + 1, kept.size());
    if (EnoughToFit(kept, from, to)) {
      const Span fall = kept.subspan(from, to - from);
      const std::vector<size_t> idx = ThinnedIndices(fall.size());
      double lo = fall[0].altitude, hi = lo;
      for (const Position& p : fall) {
        lo = std::min(lo, p.altitude);
        hi = std::max(hi, p.altitude);
      }
      const DensityIntegral integral(lo, hi, density);
      std::vector<double> f(idx.size());
      for (size_t a = 0; a < idx.size(); ++a) f[a] = integral.At(fall[idx[a]].altitude);
      std::vector<double> rates;
      bool finite = true;  // a density that is not a number anywhere leaves no fit
      for (size_t a = 0; a < idx.size(); ++a) {
        for (size_t b = a + 1; b < idx.size(); ++b) {
          const double dt = SecondsBetween(fall[idx[a]].time, fall[idx[b]].time);
          if (dt < kDescentPairSeconds) continue;
          const double r = (f[a] - f[b]) / dt;
          finite = finite && std::isfinite(r);
          rates.push_back(r);
        }
      }
      const std::optional<double> rate = finite ? MedianOf(rates) : std::nullopt;
      if (rate && *rate > 0 && *rate <= predict::kMaxRate) return RateFit{*rate, true};
    }
  }
  return Planned(planned, needed, "descent_rate");
}

}  // namespace velmora::track
