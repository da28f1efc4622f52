#include <cmath>
#include <numbers>
#include <vector>

#include "internal/pkg/predict/geo.h"
#include "internal/pkg/track/robust.h"
#include "internal/pkg/track/track.h"

namespace velmora::track {
namespace {

// The velocity over kept[from, to), to − from >= 2 with distinct times.
VelocitySample Window(std::span<const Position> kept, size_t from, size_t to) {
  constexpr double kRad = std::numbers::pi / 180;
  const Position& first = kept[from];
  const double scale_east = kEarthRadius * kRad * std::cos(first.latitude * kRad);
  const double count = static_cast<double>(to - from);
  double mt = 0, mx = 0, my = 0, mlat = 0, mlon = 0, malt = 0;
  std::vector<double> t, x, y;
  for (size_t i = from; i < to; ++i) {
    const Position& p = kept[i];
    const double dlon = std::remainder(p.longitude - first.longitude, 360.0);
    t.push_back(SecondsBetween(first.time, p.time));
    x.push_back(scale_east * dlon);
    y.push_back(kEarthRadius * kRad * (p.latitude - first.latitude));
    mt += t.back();
    mx += x.back();
    my += y.back();
    mlat += p.latitude;
    mlon += dlon;
    malt += p.altitude;
  }
  mt /= count;
  mx /= count;
  my /= count;
  double stt = 0, stx = 0, sty = 0;
  for (size_t k = 0; k < t.size(); ++k) {
    const double dt = t[k] - mt;
    stt += dt * dt;
    stx += dt * (x[k] - mx);
    sty += dt * (y[k] - my);
  }
  VelocitySample s;
  s.time = first.time + core::Duration(static_cast<int64_t>(std::llround(mt * 1e9)));
  s.latitude = mlat / count;
  s.longitude =
      predict::NormalizeLongitude(predict::NormalizeLongitude(first.longitude) + mlon / count);
  s.altitude = malt / count;
  // Theil–Sen, not least squares: a spike of a few kilometres that a long interval makes
  // reachable would otherwise pass into the window's velocity, and from there into the wind
  // corrections of its band.
  s.east = TheilSenSlope(t, x, 0, kMaxWindowPoints).value_or(stx / stt);
  s.north = TheilSenSlope(t, y, 0, kMaxWindowPoints).value_or(sty / stt);
  s.positions = static_cast<int>(to - from);
  return s;
}

}  // namespace

std::vector<VelocitySample> ObservedVelocities(std::span<const Position> kept,
                                               double min_window_seconds) {
  if (!(min_window_seconds >= 1)) min_window_seconds = 1;
  std::vector<VelocitySample> out;
  const size_t n = kept.size();
  for (size_t piece = 0; piece < n;) {
    size_t piece_end = piece + 1;
    while (piece_end < n &&
           SecondsBetween(kept[piece_end - 1].time, kept[piece_end].time) <= kMaxWindowGap) {
      ++piece_end;
    }
    // Windows over [piece, piece_end); a short rest joins the window before it.
    size_t last_from = piece_end;  // the open window's start: none yet
    for (size_t from = piece; from < piece_end;) {
      size_t to = from + 1;
      while (to < piece_end &&
             SecondsBetween(kept[from].time, kept[to - 1].time) < min_window_seconds) {
        ++to;
      }
      if (SecondsBetween(kept[from].time, kept[to - 1].time) < min_window_seconds) {
        if (last_from < from) out.back() = Window(kept, last_from, to);
        break;
      }
      out.push_back(Window(kept, from, to));
      last_from = from;
      from = to;
    }
    piece = piece_end;
  }
  return out;
}

}  // namespace velmora::track
