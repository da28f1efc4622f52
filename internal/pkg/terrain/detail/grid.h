#pragma once
// Grid: the lookup of a prepared grid's samples (grid_file.h) in place, bilinear between the four
// samples around a point. A few multiplications and four loads from the mapping, no branch that
// depends on the data but the nodata test: lookups along a flight touch the same cache lines.
//
// Immutable; At may run on any number of threads at once. Given a geometry that DecodeHeader
// accepted and samples of its size, no input (NaN, infinities, any longitude, any latitude) reads
// outside the samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "internal/pkg/terrain/detail/geotiff_reader.h"
#include "internal/pkg/terrain/detail/grid_file.h"

namespace velmora::terrain::detail {

class Grid {
 public:
  Grid(const GridGeometry& g, const int16_t* samples)
      : samples_(samples),
        columns_(g.columns),
        rows_(g.rows),
        wrap_(g.wrap_columns),
        lon0_(g.lon0),
        lat0_(g.lat0),
        per_lon_(1.0 / g.dlon),
        per_lat_(1.0 / g.dlat),
        turn_(360.0 / g.dlon) {}

  // The elevation at (lat, lon), below 0 m taken as 0 m; nullopt outside the grid's extent (half
  // a spacing beyond the outer samples' centres), for non-finite input, and when any of the four
  // samples is nodata. Between the outer samples' centres and the extent's edge (the poles'
  // rows, a regional grid's edges) the outer row or column is used alone.
  std::optional<double> At(double lat, double lon) const {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // Positions in samples from the first sample's centre: rows southwards, columns eastwards.
    double y = (lat0_ - lat) * per_lat_;
    if (!(y >= -0.5 && y <= static_cast<double>(rows_) - 0.5)) return std::nullopt;
    y = std::clamp(y, 0.0, static_cast<double>(rows_ - 1));
    double t = lon - lon0_;
    if (!(t >= 0 && t < 360.0)) {
      t = std::fmod(t, 360.0);  // exact, unlike a subtraction of a multiple of 360
      if (t < 0) t += 360.0;
    }
    double x = t * per_lon_;  // in [0, one turn]
    int64_t c0, c1;
    if (wrap_ > 0) {
      // The last column's neighbour to the east is the first.
      if (x >= static_cast<double>(wrap_)) x -= static_cast<double>(wrap_);
      c0 = std::min(static_cast<int64_t>(x), wrap_ - 1);
      c1 = c0 + 1 == wrap_ ? 0 : c0 + 1;
    } else {
      // Beyond the eastern edge lies, one turn on, the strip just west of the first centre.
      if (x > static_cast<double>(columns_) - 0.5) {
        x -= turn_;
        if (x < -0.5) return std::nullopt;
      }
      x = std::clamp(x, 0.0, static_cast<double>(columns_ - 1));
      c0 = static_cast<int64_t>(x);
      c1 = std::min(c0 + 1, columns_ - 1);
    }
    const auto r0 = std::min(static_cast<int64_t>(y), rows_ - 1);
    const int64_t r1 = std::min(r0 + 1, rows_ - 1);
    const double fx = std::clamp(x - static_cast<double>(c0), 0.0, 1.0);
    const double fy = y - static_cast<double>(r0);
    const int16_t* north = samples_ + r0 * columns_;
    const int16_t* south = samples_ + r1 * columns_;
    const int16_t nw = north[c0], ne = north[c1], sw = south[c0], se = south[c1];
    if (nw == kNoData || ne == kNoData || sw == kNoData || se == kNoData) return std::nullopt;
    const double top = nw + (ne - nw) * fx;
    const double bottom = sw + (se - sw) * fx;
    const double h = top + (bottom - top) * fy;
    // The sea's surface, not its floor: a balloon comes down on the water.
    return h > 0 ? h : 0.0;
  }

 private:
  const int16_t* samples_;
  int64_t columns_, rows_, wrap_;
  double lon0_, lat0_, per_lon_, per_lat_, turn_;
};

}  // namespace velmora::terrain::detail
