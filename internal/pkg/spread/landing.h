#pragma once
// Statistics of an ensemble's landing points: the median landing and the distances of the
// landings from a centre. Pure functions, safe from any thread.

#include <span>
#include <vector>

namespace velmora::spread {

// A point on the ground, degrees: latitude in [-90, 90], longitude in [-180, 180) (functions
// here accept any finite longitude and read it modulo 360).
struct LatLon {
  double lat = 0;
  double lon = 0;
};

// The radius of the sphere distances are measured on, m: the mean Earth radius, the same number
// the prediction engine reports distances with.
inline constexpr double kEarthRadius = 6371009;

// A finite longitude brought into [-180, 180); NaN and infinities stay NaN.
double NormalizeLongitude(double lon);

// True for a finite latitude in [-90, 90] with a finite longitude.
bool IsValid(LatLon p);

// The component-wise median of the landings: the median latitude, and the median longitude
// taken with every longitude unwrapped into the 360° window centred on their circular mean, so
// that a cloud across the antimeridian (179.9°E and 179.9°W) has its median there and not near
// 0°. An even count takes the mean of the two middle values. The longitude returned is in
// [-180, 180). {NaN, NaN} when landings is empty or holds a point that is not IsValid.
LatLon MedianLanding(std::span<const LatLon> landings);

// The great-circle distance between two points in metres, by the haversine formula on a sphere
// of the given radius. NaN when either point has a NaN coordinate.
double DistanceMetres(LatLon a, LatLon b, double radius = kEarthRadius);

// The percentiles ps (each in [0, 100]) of the landings' distances from centre, in metres, in
// the order of ps. The percentile p of the sorted distances d[0] <= ... <= d[n-1] is read at rank
// r = p/100 · (n − 1), interpolated linearly between d[floor(r)] and d[ceil(r)]: 0 is the
// smallest distance, 100 the largest, 50 the median. An entry is NaN when its p is outside
// [0, 100] or NaN, and every entry is NaN when landings is empty or holds a point that is not
// IsValid, or centre is not.
std::vector<double> DistancePercentiles(std::span<const LatLon> landings, LatLon centre,
                                        std::span<const double> ps);

// The value at fraction q in [0, 1] of sorted values by the same linear interpolation between
// order statistics (rank q · (n − 1)); sorted must be in ascending order. NaN when sorted is
// empty or q is outside [0, 1].
double QuantileOfSorted(std::span<const double> sorted, double q);

}  // namespace velmora::spread
