#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "internal/pkg/predict/request.h"
#include "internal/pkg/track/robust.h"
#include "internal/pkg/track/track.h"

namespace velmora::track {
namespace {

core::Error PointError(size_t index, std::string_view reason) {
  return predict::InvalidParameter("track",
                                   "point " + std::to_string(index) + ": " + std::string(reason));
}

// The distance between two positions on the sphere of kEarthRadius, in the plane tangent at their
// mean latitude: within a part in 10⁴ of the great circle for the few kilometres between a
// track's neighbours, and a third of the cost (one cosine), which counts over 8,000 positions.
// Jumps of hundreds of kilometres come out a little off, but far beyond any allowance all the
// same.
double GreatCircleMetres(const Position& a, const Position& b) {
  constexpr double kRad = std::numbers::pi / 180;
  const double dlat = (b.latitude - a.latitude) * kRad;
  const double dlon = std::remainder(b.longitude - a.longitude, 360.0) * kRad *
                      std::cos((a.latitude + b.latitude) / 2 * kRad);
  return kEarthRadius * std::sqrt(dlat * dlat + dlon * dlon);
}

// b (later) within the reach of a balloon that was at a.
bool Reachable(const Position& a, const Position& b) {
  const double dt = std::fabs(SecondsBetween(a.time, b.time));
  return GreatCircleMetres(a, b) <= kMaxHorizontalSpeed * dt + 2 * kHorizontalNoise &&
         std::fabs(b.altitude - a.altitude) <= kMaxVerticalSpeed * dt + 2 * kVerticalNoise;
}

// How many of the kOutlierLookahead positions after i are reachable from from.
int Votes(const std::vector<Position>& p, size_t i, const Position& from) {
  int votes = 0;
  for (size_t j = i + 1; j < p.size() && j <= i + kOutlierLookahead; ++j) {
    if (Reachable(from, p[j])) ++votes;
  }
  return votes;
}

}  // namespace

core::Result<Cleaned> Clean(std::vector<Position> track) {
  for (size_t i = 0; i < track.size(); ++i) {
    const Position& p = track[i];
    if (!(p.latitude >= -90 && p.latitude <= 90)) return PointError(i, "latitude out of range");
    if (!std::isfinite(p.longitude)) return PointError(i, "longitude must be a finite number");
    if (!(p.altitude >= predict::kMinAltitude && p.altitude <= predict::kMaxAltitude)) {
      return PointError(i, "altitude out of range");
    }
  }
  std::stable_sort(track.begin(), track.end(),
                   [](const Position& a, const Position& b) { return a.time < b.time; });

  Cleaned out;
  // One position an instant: the first; copies of any position at that instant are duplicates.
  std::vector<Position> unique;
  unique.reserve(track.size());
  for (size_t start = 0; start < track.size();) {
    size_t end = start + 1;
    while (end < track.size() && track[end].time == track[start].time) ++end;
    unique.push_back(track[start]);
    for (size_t i = start + 1; i < end; ++i) {
      const bool copy = std::find(track.begin() + static_cast<ptrdiff_t>(start),
                                  track.begin() + static_cast<ptrdiff_t>(i),
                                  track[i]) != track.begin() + static_cast<ptrdiff_t>(i);
      if (copy) {
        ++out.duplicates;
      } else {
        out.outliers.push_back(track[i]);
      }
    }
    start = end;
  }
  if (unique.size() == 1 && track.size() >= 2) {
    return predict::InvalidParameter("track", "the positions span no time");
  }

  std::vector<Position>& kept = out.kept;
  kept.reserve(unique.size());
  for (size_t i = 0; i < unique.size(); ++i) {
    const Position& p = unique[i];
    if (kept.empty() || Reachable(kept.back(), p)) {
      kept.push_back(p);
      continue;
    }
    if (Votes(unique, i, p) <= Votes(unique, i, kept.back())) {
      out.outliers.push_back(p);
      continue;
    }
    // The track moved on from the last kept position; that one was the spike when nothing before
    // it vouches for it, or when the position before it reaches the new one directly.
    if (kept.size() == 1 || Reachable(kept[kept.size() - 2], p)) {
      out.outliers.push_back(kept.back());
      kept.pop_back();
    }
    kept.push_back(p);
  }
  // A detour: a position far off the line between its neighbours, there and back within a
  // couple of minutes. Each leg may be within a balloon's speed, but the turn is not: the wind
  // that carries it changes by a few m/s a minute, not by hundreds.
  std::vector<Position> straight;
  straight.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && i + 1 < kept.size() && !straight.empty()) {
      const Position& a = straight.back();
      const Position& b = kept[i + 1];
      const double span = SecondsBetween(a.time, b.time);
      if (span > 0 && span <= kMaxDetourSpan) {
        const double k = SecondsBetween(a.time, kept[i].time) / span;
        Position on = a;
        on.latitude = a.latitude + k * (b.latitude - a.latitude);
        on.longitude = a.longitude + k * std::remainder(b.longitude - a.longitude, 360.0);
        // Off the line, and the track came back: a step the track stays at is no detour.
        const double off = GreatCircleMetres(on, kept[i]);
        if (off > kMaxDetour && GreatCircleMetres(a, b) < off) {
          out.outliers.push_back(kept[i]);
          continue;
        }
      }
    }
    straight.push_back(kept[i]);
  }
  kept = std::move(straight);
  std::stable_sort(out.outliers.begin(), out.outliers.end(),
                   [](const Position& a, const Position& b) { return a.time < b.time; });
  if (kept.size() < 2) return predict::InvalidParameter("track", "fewer than 2 usable positions");
  return out;
}

}  // namespace velmora::track
