#pragma once
// Coordinates on the WGS84 ellipsoid the engine flies over. Pure functions, safe from any thread.

#include <cmath>

namespace velmora::predict {

// The WGS84 ellipsoid: semi-major axis (m), flattening, and the square of its eccentricity.
inline constexpr double kWgs84A = 6378137.0;
inline constexpr double kWgs84F = 1 / 298.257223563;
inline constexpr double kWgs84E2 = kWgs84F * (2 - kWgs84F);

// The radii of curvature of the ellipsoid at a geodetic latitude, m: a metre northwards is
// 1 / meridional radians of latitude, a metre eastwards 1 / (prime_vertical · cos φ) radians of
// longitude. A balloon at height h above the ellipsoid turns through the same angles on radii
// longer by h.
struct Radii {
  double meridional;      // M = a (1 − e²) / (1 − e² sin² φ)^(3/2)
  double prime_vertical;  // N = a / √(1 − e² sin² φ)
};
inline Radii RadiiOfCurvature(double lat_radians) {
  const double s = std::sin(lat_radians);
  const double w2 = 1 - kWgs84E2 * s * s;
  const double n = kWgs84A / std::sqrt(w2);
  return {n * (1 - kWgs84E2) / w2, n};
}

// The mean Earth radius, m: for distances between points told in reports and tests, where a
// sphere is close enough.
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
