#include "internal/pkg/spread/landing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora::spread {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRadians = std::numbers::pi / 180;

double MedianOf(std::vector<double>& values) {
  const size_t n = values.size();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end());
  const double upper = *middle;
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), middle);
  return lower + (upper - lower) / 2;
}

}  // namespace

double NormalizeLongitude(double lon) {
  if (!std::isfinite(lon)) return kNaN;
  if (lon >= -180.0 && lon < 180.0) return lon;
  double l = std::fmod(lon + 180.0, 360.0);
  if (l < 0) l += 360.0;
  l -= 180.0;
  // Adding 360 to a tiny negative remainder can round up to exactly 360.
  return l >= 180.0 ? -180.0 : l;
}

bool IsValid(LatLon p) {
  return std::isfinite(p.lat) && std::isfinite(p.lon) && p.lat >= -90 && p.lat <= 90;
}

LatLon MedianLanding(std::span<const LatLon> landings) {
  if (landings.empty()) return {kNaN, kNaN};
  double sum_sin = 0, sum_cos = 0;
  for (const LatLon& p : landings) {
    if (!IsValid(p)) return {kNaN, kNaN};
    sum_sin += std::sin(p.lon * kRadians);
    sum_cos += std::cos(p.lon * kRadians);
  }
  // Longitudes spread evenly around the globe have no circular mean (both sums near 0); atan2
  // still picks a direction, and any window is as good as another for them.
  const double mean = std::atan2(sum_sin, sum_cos) / kRadians;
  std::vector<double> values;
  values.reserve(landings.size());
  for (const LatLon& p : landings) values.push_back(p.lat);
  const double lat = MedianOf(values);
  values.clear();
  for (const LatLon& p : landings) values.push_back(mean + NormalizeLongitude(p.lon - mean));
  return {lat, NormalizeLongitude(MedianOf(values))};
}

double DistanceMetres(LatLon a, LatLon b, double radius) {
  const double phi1 = a.lat * kRadians, phi2 = b.lat * kRadians;
  const double dphi = phi2 - phi1;
  const double dlambda = (b.lon - a.lon) * kRadians;
  const double sin_phi = std::sin(dphi / 2), sin_lambda = std::sin(dlambda / 2);
  const double h = sin_phi * sin_phi + std::cos(phi1) * std::cos(phi2) * sin_lambda * sin_lambda;
  // Rounding can push h a hair above 1 for antipodal points, where asin would give NaN; a NaN
  // coordinate must still give NaN, which std::min would not.
  const double s = std::sqrt(h);
  return 2 * radius * std::asin(s > 1 ? 1 : s);
}

double QuantileOfSorted(std::span<const double> sorted, double q) {
  if (sorted.empty() || !(q >= 0 && q <= 1)) return kNaN;
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<size_t>(std::floor(rank));
  const size_t above = std::min(below + 1, sorted.size() - 1);
  const double frac = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

std::vector<double> DistancePercentiles(std::span<const LatLon> landings, LatLon centre,
                                        std::span<const double> ps) {
  std::vector<double> out(ps.size(), kNaN);
  if (landings.empty() || !IsValid(centre)) return out;
  std::vector<double> distances;
  distances.reserve(landings.size());
  for (const LatLon& p : landings) {
    if (!IsValid(p)) return out;
    distances.push_back(DistanceMetres(centre, p));
  }
  std::sort(distances.begin(), distances.end());
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i] >= 0 && ps[i] <= 100) out[i] = QuantileOfSorted(distances, ps[i] / 100);
  }
  return out;
}

}  // namespace velmora::spread
