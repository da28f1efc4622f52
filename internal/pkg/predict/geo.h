#pragma once
// Coordinates on the sphere the engine flies on. Pure functions, safe from any thread.

#include <cmath>

namespace velmora::predict {

// The mean Earth radius, m: metres of drift become degrees on a sphere of this radius.
inline constexpr double kEarthRadius = 6371009;

// A finite longitude in degrees, brought into [-180, 180).
inline double NormalizeLongitude(double lon) {
  if (lon >= -180.0 && lon < 180.0) return lon;  // exactly as given
  double l = std::fmod(lon + 180.0, 360.0);
  if (l < 0) l += 360.0;
  l -= 180.0;
  // fmod is exact, but adding 360 to a tiny negative remainder can round up to 360.
  return l >= 180.0 ? -180.0 : l;
}

// A path that passes over a pole comes down the other side: a finite latitude beyond ±90 is
// reflected into [-90, 90] and the longitude turned by 180 degrees (twice over for a latitude so
// far out that it passed both poles, which leaves the longitude as it was).
inline void FoldOverPole(double& lat, double& lon) {
  if (lat >= -90.0 && lat <= 90.0) return;
  double l = std::fmod(lat, 360.0);
  if (l > 180.0) {
    l -= 360.0;
  } else if (l < -180.0) {
    l += 360.0;
  }
  if (l > 90.0) {
    l = 180.0 - l;
    lon += 180.0;
  } else if (l < -90.0) {
    l = -180.0 - l;
    lon += 180.0;
  }
  lat = l;
}

}  // namespace velmora::predict
