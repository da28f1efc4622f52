#include "internal/pkg/grib/dataset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/util.h"

namespace velmora::grib {

const core::Error ErrPointOutOfBounds = errcodes::New(400, "requested point is out of bounds");

namespace {

constexpr double kStepHours = Horizon::kStepHours;
constexpr double kCellDegrees = 0.5;
// Altitudes are clamped to this range before they become pressures. Both ends lie beyond the
// levels (1000 hPa is about 110 m, 2 hPa about 43 km), whose end values are used outside them
// anyway, so the clamp changes no answer; it only keeps the standard atmosphere inside the
// heights where its temperature stays positive (above about 180 km its logarithm would be taken
// of a negative number) and where its layers are defined.
constexpr double kLowestAltitude = -5000;
constexpr double kHighestAltitude = 80000;
// Enough samples to tell a grid that was never written (all zeros) from real data.
constexpr int kSamples = 48;

const std::array<double, kCubeLevels>& LogLevels() {
  static const std::array<double, kCubeLevels> table = [] {
    std::array<double, kCubeLevels> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::log(pressureLevels[i] * 100.0);
    return t;
  }();
  return table;
}

double Bilinear(const float* g, int64_t j00, int64_t j01, int64_t j10, int64_t j11, double fr,
                double fc) {
  const double top = g[j00] + (g[j01] - static_cast<double>(g[j00])) * fc;
  const double bottom = g[j10] + (g[j11] - static_cast<double>(g[j10])) * fc;
  return top + (bottom - top) * fr;
}

}  // namespace

dataset::dataset(grib::cube c, core::TimePoint run) : dataset(std::move(c), Heights(), run) {}

dataset::dataset(grib::cube c, Heights heights, core::TimePoint run)
    : cube_(std::move(c)),
      heights_(std::move(heights)),
      runUTC_(std::chrono::duration_cast<std::chrono::seconds>(run.time_since_epoch()).count()),
      steps_(static_cast<int>(cube_.StepCount())),
      horizon_seconds_(static_cast<double>(cube_.horizon().Hours()) * 3600) {
  if (heights_.horizon() != cube_.horizon()) heights_ = Heights();
  for (int v = 0; v < kCubeVariables; ++v) {
    for (int t = 0; t < steps_; ++t) {
      for (int p = 0; p < kCubeLevels; ++p) {
        auto g = cube_.Grid(v, t, p);
        // A grid cut short by the end of the file is treated as absent: no read may pass the end.
        if (g.ok() && g->count == kGridValues) grids_[Index(v, t, p)] = g->values;
      }
    }
  }
  if (!HasHeights()) return;
  for (int t = 0; t < steps_; ++t) {
    for (int p = 0; p < kCubeLevels; ++p) grids_[HeightIndex(t, p)] = heights_.Level(t, p);
    for (int v = 0; v < kCubeVariables; ++v) grids_[Wind10Index(v, t)] = heights_.Wind10(v, t);
  }
  grids_[kGroundIndex] = heights_.Ground();
}

const float* dataset::UsableGrid(int i) const {
  const float* g = grids_[i];
  if (g == nullptr) return nullptr;
  uint8_t s = state_[i].load(std::memory_order_relaxed);
  if (s == 0) {
    s = 1;
    for (int k = 0; k < kSamples; ++k) {
      if (g[(kGridValues - 1) * k / (kSamples - 1)] != 0.0f) {
        s = 2;
        break;
      }
    }
    state_[i].store(s, std::memory_order_relaxed);
  }
  return s == 2 ? g : nullptr;
}

std::optional<double> dataset::AtStep(int v, int t, int below, int above, double lnp,
                                      const Cell& c) const {
  const float* lower = nullptr;
  while (below >= 0 && (lower = UsableGrid(v, t, below)) == nullptr) --below;
  const float* upper = nullptr;
  while (above < kCubeLevels && (upper = UsableGrid(v, t, above)) == nullptr) ++above;
  // No level of this component holds data at this step; WindAt decides what that means.
  if (lower == nullptr && upper == nullptr) return std::nullopt;
  if (upper == nullptr) return Bilinear(lower, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
  if (lower == nullptr) return Bilinear(upper, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
  const double a = Bilinear(lower, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
  const double b = Bilinear(upper, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
  const auto& ln = LogLevels();
  const double w = (ln[below] - lnp) / (ln[below] - ln[above]);
  return a + (b - a) * w;
}

dataset::Bracket dataset::FindBracket(int t, double h, int guess, const Cell& c, int need) const {
  const auto level = [&](int p, double* z) {
    const float* heights = UsableGrid(HeightIndex(t, p));
    if (heights == nullptr) return false;
    for (int v = 0; v < kCubeVariables; ++v) {
      if ((need >> v & 1) != 0 && UsableGrid(v, t, p) == nullptr) return false;
    }
    *z = Bilinear(heights, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
    return true;
  };
  // Searched from the guess: real heights lie within a level or two of the standard atmosphere's.
  Bracket b;
  double z = 0;
  for (int p = std::clamp(guess, 0, static_cast<int>(kCubeLevels) - 1); p >= 0; --p) {
    if (level(p, &z) && z <= h) {
      b.lo = p;
      b.zlo = z;
      break;
    }
  }
  for (int p = b.lo + 1; p < kCubeLevels; ++p) {
    if (!level(p, &z)) continue;
    if (z > h) {
      b.hi = p;
      b.zhi = z;
      break;
    }
    b.lo = p;
    b.zlo = z;
  }
  // Above everything there is no level above; below everything the next one up is wanted as
  // well, by a reader that needs a layer.
  if (b.lo < 0 && b.hi >= 0) {
    for (int p = b.hi + 1; p < kCubeLevels; ++p) {
      if (level(p, &z)) {
        b.next = p;
        b.znext = z;
        break;
      }
    }
  }
  if (b.hi < 0 && b.lo >= 0) {
    for (int p = b.lo - 1; p >= 0; --p) {
      if (level(p, &z)) {
        b.prev = p;
        b.zprev = z;
        break;
      }
    }
  }
  return b;
}

bool dataset::AtStepWithHeights(int t, double h, int guess, const Cell& c, int need,
                                double out[2]) const {
  const auto at = [&c](const float* g) {
    return Bilinear(g, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc);
  };
  const Bracket b = FindBracket(t, h, guess, c, need);
  if (b.lo < 0 && b.hi < 0) return false;
  const auto each = [&](auto&& value) {
    for (int v = 0; v < kCubeVariables; ++v) {
      if ((need >> v & 1) != 0) out[v] = value(v);
    }
    return true;
  };
  const auto wind = [&](int v, int p) { return at(UsableGrid(v, t, p)); };

  const float* ground = UsableGrid(kGroundIndex);
  const double g = ground != nullptr ? at(ground) : -std::numeric_limits<double>::infinity();
  if (b.lo >= 0 && b.zlo > g) {
    if (b.hi < 0) return each([&](int v) { return wind(v, b.lo); });  // above the top level
    const double f = (h - b.zlo) / (b.zhi - b.zlo);
    return each([&](int v) { return wind(v, b.lo) + (wind(v, b.hi) - wind(v, b.lo)) * f; });
  }
  // Below the lowest level above the ground (levels under the ground are the model's
  // extrapolation, not air): from that level down to the 10 m wind.
  int first = b.hi;
  double zfirst = b.zhi;
  while (first >= 0 && zfirst <= g) {
    const Bracket above = FindBracket(t, zfirst, first, c, need);
    first = above.hi;
    zfirst = above.zhi;
  }
  if (first < 0) return each([&](int v) { return wind(v, b.lo); });  // none above the ground
  if (ground == nullptr) return each([&](int v) { return wind(v, first); });
  const double h10 = g + 10;
  return each([&](int v) {
    const float* ten = UsableGrid(Wind10Index(v, t));
    if (ten == nullptr || (h > h10 && zfirst <= h10)) return wind(v, first);
    const double w10 = at(ten);
    if (h <= h10) return w10;
    return w10 + (wind(v, first) - w10) * (h - h10) / (zfirst - h10);
  });
}

core::Result<dataset::Place> dataset::Locate(double lat, double lon, double alt,
                                             core::TimePoint t) const {
  if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(alt) || lat < -90 || lat > 90) {
    return ErrPointOutOfBounds;
  }
  const double seconds =
      std::chrono::duration<double>(t.time_since_epoch()).count() - static_cast<double>(runUTC_);
  if (!(seconds >= 0 && seconds <= horizon_seconds_)) return errcodes::ErrTimeOutOfBounds;
  Place at;
  // Time: the two steps around t.
  const double steps_from_run = seconds / 3600 / kStepHours;
  at.t0 = std::min(static_cast<int>(steps_from_run), steps_ - 2);
  at.ft = steps_from_run - at.t0;
  at.cell = CellOf(lat, lon);
  return at;
}

dataset::Cell dataset::CellOf(double lat, double lon) {
  // Space: row 0 is 90° N, column 0 is 0° E, columns wrap from 359.5° E to 0°. fmod is exact for
  // every finite longitude, however large (lon - 360 * floor(lon / 360) is not); it is only needed
  // outside [0, 360), and costs more than the rest of the placement.
  double l = lon;
  if (!(l >= 0 && l < 360.0)) {
    l = std::fmod(lon, 360.0);
    if (l < 0) l += 360.0;
    if (l >= 360.0) l = 0;  // a tiny negative longitude rounds up to 360
  }
  const double row = (90.0 - lat) / kCellDegrees;
  const double col = l / kCellDegrees;
  const int64_t r0 = std::min<int64_t>(static_cast<int64_t>(row), kCubeLat - 1);
  const int64_t r1 = std::min<int64_t>(r0 + 1, kCubeLat - 1);
  const int64_t c0 = std::min<int64_t>(static_cast<int64_t>(col), kCubeLon - 1);
  const int64_t c1 = (c0 + 1) % kCubeLon;
  return Cell{r0 * kCubeLon + c0,
              r0 * kCubeLon + c1,
              r1 * kCubeLon + c0,
              r1 * kCubeLon + c1,
              row - static_cast<double>(r0),
              col - static_cast<double>(c0)};
}

int dataset::GuessLevel(double alt) {
  const double lnp = atmosphere::LogPressureAtAltitude(alt);
  const auto& ln = LogLevels();
  int p = 0;
  while (p + 1 < kCubeLevels && ln[p + 1] >= lnp) ++p;
  return p;
}

core::Result<Wind> dataset::WindAt(double lat, double lon, double alt, core::TimePoint t) const {
  core::Result<Place> place = Locate(lat, lon, alt, t);
  if (!place) return place.error();
  const int t0 = place->t0;
  const double ft = place->ft;
  const Cell& cell = place->cell;

  // Height: the two levels around the pressure, clamped to the ends of the list.
  const double lnp =
      atmosphere::LogPressureAtAltitude(std::clamp(alt, kLowestAltitude, kHighestAltitude));
  const auto& ln = LogLevels();
  int below;
  int above;
  if (lnp >= ln.front()) {
    below = -1;
    above = 0;
  } else if (lnp <= ln.back()) {
    below = kCubeLevels - 1;
    above = kCubeLevels;
  } else {
    above = 1;
    while (ln[above] > lnp) ++above;
    below = above - 1;
  }

  // With the heights file the altitude is placed among the levels' own heights: geometric metres
  // become geopotential ones on the 1976 standard's Earth radius, as the model's heights are.
  const bool heights = HasHeights();
  const double h = atmosphere::GeopotentialOf(std::clamp(alt, kLowestAltitude, kHighestAltitude));

  // The wind of each step around t. A component without any level of data reads as calm while
  // the other has data, as a cube from files without one component would; a step where neither
  // has any (an empty step: its file held no winds) is no calm but an error. A step whose weight
  // is zero is not read, so a time on a step needs only that step's data.
  Wind at[2];
  for (int k = 0; k < 2; ++k) {
    if (k == 0 ? ft >= 1 : ft <= 0) continue;
    std::optional<double> u, v;
    if (heights) {
      // Both components from one search of the column, or each from its own where one of them
      // lacks a level the other has.
      double w[2] = {0, 0};
      if (AtStepWithHeights(t0 + k, h, below, cell, 3, w)) {
        u = w[0];
        v = w[1];
      } else {
        if (AtStepWithHeights(t0 + k, h, below, cell, 1, w)) u = w[0];
        if (AtStepWithHeights(t0 + k, h, below, cell, 2, w)) v = w[1];
      }
    } else {
      u = AtStep(0, t0 + k, below, above, lnp, cell);
      v = AtStep(1, t0 + k, below, above, lnp, cell);
    }
    if (!u && !v) return errcodes::ErrDataProcessing;
    at[k] = {u.value_or(0), v.value_or(0)};
  }
  Wind w = ft <= 0   ? at[0]
           : ft >= 1 ? at[1]
                     : Wind{at[0].u + (at[1].u - at[0].u) * ft, at[0].v + (at[1].v - at[0].v) * ft};
  // A cube file holds whatever bytes it was given; values that are no numbers must not pass for
  // wind, nor must a column without data.
  if (!std::isfinite(w.u) || !std::isfinite(w.v)) return errcodes::ErrDataProcessing;
  return w;
}

std::optional<double> dataset::GroundAt(double lat, double lon) const {
  const float* ground = UsableGrid(kGroundIndex);
  if (ground == nullptr || !std::isfinite(lat) || !std::isfinite(lon) || lat < -90 || lat > 90) {
    return std::nullopt;
  }
  const Cell c = CellOf(lat, lon);
  return atmosphere::GeometricOf(Bilinear(ground, c.j00, c.j01, c.j10, c.j11, c.fr, c.fc));
}

std::optional<double> dataset::DensityAtStep(int t, double h, int guess, const Cell& c) const {
  const Bracket b = FindBracket(t, h, guess, c, 0);
  if (b.lo < 0 && b.hi < 0) return std::nullopt;
  const auto pa = [](int p) { return pressureLevels[static_cast<size_t>(p)] * 100.0; };
  if (b.lo >= 0 && b.hi >= 0) {
    // ln p linear in height through the layer, at the layer's mean temperature.
    const double temperature = atmosphere::LayerTemperature(pa(b.lo), pa(b.hi), b.zlo, b.zhi);
    const double p = pa(b.lo) * std::exp(-atmosphere::kStandardGravity * (h - b.zlo) /
                                         (atmosphere::kDryAirGasConstant * temperature));
    return p / (atmosphere::kDryAirGasConstant * temperature);
  }
  // Outside the levels: from the nearest one, at the nearest layer's temperature (the standard's
  // where there is one level only), pressure and temperature changing as the standard
  // atmosphere's do from there.
  const bool below = b.lo < 0;
  const int p = below ? b.hi : b.lo;
  const double z = below ? b.zhi : b.zlo;
  const int q = below ? b.next : b.prev;
  const double zq = below ? b.znext : b.zprev;
  const double zm = atmosphere::GeometricOf(z), hm = atmosphere::GeometricOf(h);
  double base = atmosphere::TemperatureAtAltitude(zm);
  if (q >= 0) {
    base = below ? atmosphere::LayerTemperature(pa(p), pa(q), z, zq)
                 : atmosphere::LayerTemperature(pa(q), pa(p), zq, z);
  }
  const double temperature =
      base + atmosphere::TemperatureAtAltitude(hm) - atmosphere::TemperatureAtAltitude(zm);
  const double pressure =
      pa(p) * atmosphere::PressureAtAltitude(hm) / atmosphere::PressureAtAltitude(zm);
  return pressure / (atmosphere::kDryAirGasConstant * temperature);
}

core::Result<double> dataset::DensityAt(double lat, double lon, double alt,
                                        core::TimePoint t) const {
  core::Result<Place> place = Locate(lat, lon, alt, t);
  if (!place) return place.error();
  if (!HasHeights()) return errcodes::ErrDataProcessing;
  const double clamped = std::clamp(alt, kLowestAltitude, kHighestAltitude);
  const double h = atmosphere::GeopotentialOf(clamped);
  const int guess = GuessLevel(clamped);
  double rho[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (k == 0 ? place->ft >= 1 : place->ft <= 0) continue;
    const std::optional<double> r = DensityAtStep(place->t0 + k, h, guess, place->cell);
    if (!r) return errcodes::ErrDataProcessing;
    rho[k] = *r;
  }
  const double ft = place->ft;
  const double out = ft <= 0 ? rho[0] : ft >= 1 ? rho[1] : rho[0] + (rho[1] - rho[0]) * ft;
  if (!(std::isfinite(out) && out > 0)) return errcodes::ErrDataProcessing;
  return out;
}

core::Error dataset::Close() {
  // The cube puts zero pages where the file was mapped: a reader still inside WindAt() then reads
  // zeros instead of faulting on an unmapped address, and grids_ stays valid.
  core::Error err = cube_.Retire();
  core::Error heights = heights_.Retire();
  return err ? err : heights;
}

}  // namespace velmora::grib
