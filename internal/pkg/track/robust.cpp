#include "internal/pkg/track/robust.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::track {

double SecondsBetween(core::TimePoint a, core::TimePoint b) {
  const auto ua = static_cast<uint64_t>(a.time_since_epoch().count());
  const auto ub = static_cast<uint64_t>(b.time_since_epoch().count());
  if (b >= a) return static_cast<double>(ub - ua) * 1e-9;
  return -static_cast<double>(ua - ub) * 1e-9;
}

std::optional<double> MedianOf(std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(mid));
  return lower + (upper - lower) / 2;
}

std::vector<size_t> ThinnedIndices(size_t n, size_t limit) {
  std::vector<size_t> out;
  if (n <= limit) {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  if (limit < 2) return limit == 1 ? std::vector<size_t>{0} : out;
  out.reserve(limit);
  for (size_t k = 0; k < limit; ++k) {
    // Rounded to nearest: the first index is 0 and the last n − 1.
    out.push_back((k * (n - 1) + (limit - 1) / 2) / (limit - 1));
  }
  return out;
}

std::optional<double> TheilSenSlope(std::span<const double> x, std::span<const double> y,
                                    double min_dx, size_t limit) {
  const size_t n = std::min(x.size(), y.size());
  const std::vector<size_t> idx = ThinnedIndices(n, limit);
  std::vector<double> slopes;
  if (!idx.empty()) slopes.reserve(idx.size() * (idx.size() - 1) / 2);
  for (size_t a = 0; a < idx.size(); ++a) {
    for (size_t b = a + 1; b < idx.size(); ++b) {
      const size_t i = idx[a], j = idx[b];
      const double dx = x[j] - x[i];
      if (!(std::fabs(dx) >= min_dx) || dx == 0) continue;
      const double s = (y[j] - y[i]) / dx;
      if (!std::isfinite(s)) return std::nullopt;
      slopes.push_back(s);
    }
  }
  return MedianOf(slopes);
}

}  // namespace velmora::track
