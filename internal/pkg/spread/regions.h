#pragma once
// Highest-density regions of an ensemble's landings: the smallest areas that hold a given share
// of the landings (50 %, 90 %), as polygons and as GeoJSON. Pure functions, safe from any thread.
//
// How a region is made:
//  - The landings are projected onto a plane around their median landing, equirectangular:
//    x = R·Δlon·cos(lat0) east, y = R·Δlat north (R = kEarthRadius, Δlon taken into [-180°,
//    180°)). The distortion stays under a percent over the few tens of kilometres a landing
//    cloud spans; the plane is not meant for clouds reaching a pole.
//  - The density is a Gaussian kernel density estimate with one bandwidth per axis, Scott's rule
//    for two dimensions (Silverman's gives the same factor there): h = s·n^(-1/6), where s is
//    the robust spread min(standard deviation, interquartile range / 1.349) of the axis (the
//    standard deviation alone when the interquartile range is 0), and h at least 200 m so that
//    a single landing or identical ones still have an area. Kernels are cut off at 4 h per axis.
//  - The level of probability p is the (1 − p) quantile (QuantileOfSorted) of the density at
//    the landings themselves (each one's own kernel included), so that about a share p of the
//    landings lies inside and separate clusters stay separate polygons. When the landings are
//    so tight or tied that this level is at the density's peak (a single landing, identical
//    landings) the region would shrink to a point; the level is then lowered so that the region
//    holds at least p/10 of the estimated density's own probability (for a lone landing, an
//    ellipse of 0.32 h at p = 0.5). That floor is kept low because tight clusters far apart
//    (kernels wider than each cluster) legitimately give regions holding little of the
//    density's mass. Either way at least a share p of the landings is inside, up to ties and
//    the grid.
//  - The region {density >= level} is contoured by marching squares with linear interpolation
//    on a grid per group of landings whose kernels overlap: the group's extent plus 5 h on each
//    side, cells of h/8 per axis (up to 200 nodes per axis, coarser for a group spread far wider
//    than its bandwidth), the saddle cells decided by the mean of their four corners. The
//    margin keeps the grid's border below every level, so every ring closes.

#include <span>
#include <string>
#include <vector>

#include "internal/pkg/spread/landing.h"
#include "pkg/core/result.h"

namespace velmora::spread {

// A closed ring: the first point repeated as the last. Longitudes are rounded to 1e-6 degrees,
// as are latitudes.
using Ring = std::vector<LatLon>;
// The outer ring (counter-clockwise, seen with north up), then its holes (clockwise), as RFC 7946
// orders GeoJSON polygons. A polygon's longitudes are continuous: its westernmost outer point is
// in [-180, 180), and points east of it may exceed 180 when it crosses the antimeridian.
using Polygon = std::vector<Ring>;

struct Region {
  double probability = 0;
  // The density level the region is bounded by, per square metre of the local plane.
  double threshold = 0;
  // Disjoint polygons, one per separate area.
  std::vector<Polygon> polygons;
};

// The kernel bandwidths in metres, east and north, that the regions of these landings use.
struct Bandwidth {
  double x = 0;
  double y = 0;
};
// {NaN, NaN} when landings is empty or holds a point that is not IsValid.
Bandwidth KernelBandwidth(std::span<const LatLon> landings);

// One region per probability, in the order given. Fails with "no landings" when landings is
// empty, "landing <i>: not a valid point (lat <lat>, lon <lon>)" for a landing that is not
// IsValid, and "probability <p>: not in (0, 1]" for a probability outside (0, 1] or NaN.
core::Result<std::vector<Region>> HighestDensityRegions(std::span<const LatLon> landings,
                                                        std::span<const double> probabilities);

// True when p lies inside one of the region's polygons (inside its outer ring and outside its
// holes, by even-odd ray casting), whatever the longitude's turn. Points on a boundary may go
// either way.
bool Contains(const Region& region, LatLon p);

// The regions as a GeoJSON FeatureCollection (RFC 7946), one Feature per region in order:
// {"type":"Feature","properties":{"probability":0.5},"geometry":{"type":"MultiPolygon",
// "coordinates":[...]}}, positions as [lon, lat]. A region without polygons has empty
// coordinates.
std::string ToGeoJSON(std::span<const Region> regions);

// HighestDensityRegions as GeoJSON (ToGeoJSON); fails as HighestDensityRegions does.
core::Result<std::string> RegionsGeoJSON(std::span<const LatLon> landings,
                                         std::span<const double> probabilities);

}  // namespace velmora::spread
