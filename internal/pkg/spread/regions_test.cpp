/*
 * Checks the region functions of regions.h on synthetic landings whose right answer is known
 * beforehand. The tests scatter landings around a centre with a seeded generator, so a run repeats
 * exactly, then turn them into regions and measure these by share of landings inside, area, reach
 * and shape. Shares and areas are compared within tolerances because the clouds are random
 * samples, while messages and GeoJSON text must match to the byte. The last test also parses the
 * GeoJSON back and compares it point by point with regions computed separately from the same
 * landings.
 */
#include "internal/pkg/spread/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "internal/pkg/spread/random.h"
#include "pkg/rest/json_reader.h"

namespace velmora::spread {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Length of one degree along a meridian, about 111 km. Squared, it turns square degrees into
// square metres.
constexpr double kMetresPerDegree = kEarthRadius * std::numbers::pi / 180;

// Moves a point by metres on the same kind of plane the regions use, taking the cosine at the
// centre's latitude and not at the moved point's. At latitude 60 the cosine is 0.5, so a given
// distance east spans twice as many degrees as it would at the equator. The longitude is
// normalized, so a centre at 180 yields points of both signs. Not usable at a pole, where the
// cosine reaches 0.
LatLon Offset(LatLon centre, double east, double north) {
  const double cos_lat = std::cos(centre.lat * std::numbers::pi / 180);
  return {centre.lat + north / kMetresPerDegree,
          NormalizeLongitude(centre.lon + east / (kMetresPerDegree * cos_lat))};
}

// n landings around centre, normal with the given standard deviations in metres.
std::vector<LatLon> NormalCloud(uint64_t seed, int n, LatLon centre, double sd_east,
                                double sd_north) {
  // The same seed gives the same draws, so two clouds that differ only in their deviations are
  // scaled copies of each other; WiderSpreadGivesALargerRegion depends on it.
  Random r(seed, 0);
  std::vector<LatLon> out;
  for (int i = 0; i < n; ++i) {
    // Drawn in its own statement so that the east draw always comes before the north one. Two
    // draws among the arguments of one call would have no fixed order in C++, and the clouds could
    // differ between compilers.
    const double east = sd_east * r.Normal();
    out.push_back(Offset(centre, east, sd_north * r.Normal()));
  }
  return out;
}

// Computes regions that are expected to succeed. A failure is recorded but does not stop the test,
// since the fatal assertions of GoogleTest need a void function; the caller gets an empty vector
// instead and has to assert the size before it indexes.
std::vector<Region> Regions(const std::vector<LatLon>& landings, std::vector<double> ps) {
  core::Result<std::vector<Region>> regions = HighestDensityRegions(landings, ps);
  EXPECT_TRUE(regions.ok()) << regions.error().Text();
  if (!regions.ok()) return {};
  EXPECT_EQ(regions->size(), ps.size());
  return std::move(regions).value();
}

// Fraction of the landings inside the region, between 0 and 1. The landings must not be empty, or
// the division is 0/0 and gives NaN.
double Share(const Region& region, const std::vector<LatLon>& landings) {
  const auto inside = std::count_if(landings.begin(), landings.end(),
                                    [&](const LatLon& p) { return Contains(region, p); });
  return static_cast<double>(inside) / static_cast<double>(landings.size());
}

// Twice the signed area of a ring in square degrees (longitude scaled by cos_lat): positive
// counter-clockwise.
double TwiceSignedArea(const Ring& ring, double cos_lat) {
  double twice = 0;
  // Sums (x1 - x2)(y1 + y2) over the edges, with j trailing i by one and starting at the last
  // point. For the unit square (0,0), (1,0), (1,1), (0,1) only the top edge counts: (1 - 0)(1 + 1)
  // = 2, twice the area and positive. The repeated closing point adds an edge of length zero, so
  // closed rings need no special case.
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    twice += (ring[j].lon - ring[i].lon) * cos_lat * (ring[j].lat + ring[i].lat);
  }
  return twice;
}

// The region's area in square metres, holes taken off, after checking the shape GeoJSON
// readers rely on: closed rings of at least three points, outer rings counter-clockwise and
// holes clockwise, each polygon starting west in [-180, 180) with no jump of longitude inside.
double CheckedArea(const Region& region) {
  double area = 0;
  for (const Polygon& polygon : region.polygons) {
    EXPECT_FALSE(polygon.empty());
    if (polygon.empty()) continue;
    // One cosine serves the whole polygon, which is close enough for areas a few tens of
    // kilometres across.
    const double cos_lat = std::cos(polygon[0][0].lat * std::numbers::pi / 180);
    // Starts above any possible longitude, so the first point replaces it.
    double west = 1000;
    for (const LatLon& p : polygon[0]) west = std::min(west, p.lon);
    EXPECT_TRUE(west >= -180 && west < 180) << west;
    for (size_t k = 0; k < polygon.size(); ++k) {
      const Ring& ring = polygon[k];
      // Four stored points make a triangle, because the first is repeated at the end.
      EXPECT_GE(ring.size(), 4u);
      if (ring.size() < 4) continue;
      EXPECT_TRUE(ring.front().lat == ring.back().lat && ring.front().lon == ring.back().lon);
      for (size_t v = 1; v < ring.size(); ++v) {
        // A ring that jumped from 180 to -180 would show a step near 360 degrees, while
        // neighbouring contour points are a small part of a degree apart.
        EXPECT_LT(std::abs(ring[v].lon - ring[v - 1].lon), 1) << "longitude jumps in a ring";
      }
      const double twice = TwiceSignedArea(ring, cos_lat);
      if (k == 0) {
        EXPECT_GT(twice, 0) << "outer ring not counter-clockwise";
      } else {
        EXPECT_LT(twice, 0) << "hole not clockwise";
      }
      // Holes run clockwise and so have a negative area: adding them takes them off the outer
      // ring.
      area += twice / 2 * kMetresPerDegree * kMetresPerDegree;
    }
  }
  return area;
}

// Distance to the farthest ring point. It is 0 for a region without polygons, which would pass any
// upper bound, so callers first assert that there is a polygon.
double MaxDistanceFrom(const Region& region, LatLon centre) {
  double far = 0;
  for (const Polygon& polygon : region.polygons) {
    for (const Ring& ring : polygon) {
      for (const LatLon& p : ring) far = std::max(far, DistanceMetres(centre, p));
    }
  }
  return far;
}

TEST(HighestDensityRegionsTest, NormalCloudHoldsTheShareOfEachProbability) {
  struct Case {
    const char* name;
    int n;
    double sd_east, sd_north;
    double tolerance;  // of the share inside
    // A few dozen landings may leave a gap inside the cloud that splits the 90 % region.
    bool one_piece;
  };
  // The tolerance is looser for small clouds, where one landing weighs more: 0.03 of 1000 is 30
  // landings, but 0.06 of 60 is fewer than 4.
  const Case cases[] = {
      {"1000 round", 1000, 5000, 5000, 0.03, true},
      {"1000 elongated", 1000, 9000, 2000, 0.03, true},
      {"2000 round", 2000, 3000, 3000, 0.02, true},
      {"60 round", 60, 4000, 4000, 0.06, false},
  };
  const LatLon centre{47.3, 8.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LatLon> landings = NormalCloud(11, c.n, centre, c.sd_east, c.sd_north);
    const std::vector<Region> regions = Regions(landings, {0.5, 0.9});
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_NEAR(Share(regions[0], landings), 0.5, c.tolerance);
    EXPECT_NEAR(Share(regions[1], landings), 0.9, c.tolerance);
    for (const Region& region : regions) {
      if (c.one_piece) {
        EXPECT_EQ(region.polygons.size(), 1u);
      }
      EXPECT_TRUE(Contains(region, centre));
      EXPECT_GT(region.threshold, 0);
    }
    // A smaller share is reached at a higher density, so the level falls as the probability grows.
    EXPECT_GT(regions[0].threshold, regions[1].threshold);
    // The 50 % region lies within the 90 % one.
    for (const LatLon& p : landings) {
      if (Contains(regions[0], p)) {
        EXPECT_TRUE(Contains(regions[1], p));
      }
    }
    // A normal's 50 % region is the ellipse of area 2 ln 2 · π·sd_east·sd_north; the kernels
    // widen it by a few percent.
    const double ellipse = 2 * std::numbers::ln2 * std::numbers::pi * c.sd_east * c.sd_north;
    // For the round cloud of 5000 m the ellipse is 2 · 0.693 · 3.1416 · 5000² = 109 km², so areas
    // from about 93 to 147 km² pass.
    const double area = CheckedArea(regions[0]);
    EXPECT_GT(area, 0.85 * ellipse);
    EXPECT_LT(area, 1.35 * ellipse);
    // Called for the shape checks alone; the area is not needed.
    CheckedArea(regions[1]);
  }
}

TEST(HighestDensityRegionsTest, SeparateClustersStaySeparatePolygons) {
  struct Case {
    const char* name;
    double east, north;  // of the second cluster from the first, m
  };
  const Case cases[] = {{"east", 30000, 0}, {"north", 0, 30000}, {"diagonal", 25000, -25000}};
  const LatLon a{-33.9, 151.2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LatLon b = Offset(a, c.east, c.north);
    // The bandwidth comes from both clusters together. In the east case the standard deviation is
    // about 15 km, and 15 km · 600^(-1/6) gives kernels of about 5.2 km, wider than either
    // cluster. The kernels therefore overlap and it is the level, not the grouping, that must keep
    // the polygons apart; the midpoint lies almost three bandwidths from each centre.
    std::vector<LatLon> landings = NormalCloud(1, 300, a, 2000, 2000);
    const std::vector<LatLon> second = NormalCloud(2, 300, b, 2000, 2000);
    landings.insert(landings.end(), second.begin(), second.end());
    const std::vector<Region> regions = Regions(landings, {0.5, 0.9});
    ASSERT_EQ(regions.size(), 2u);
    for (const Region& region : regions) {
      ASSERT_EQ(region.polygons.size(), 2u);
      EXPECT_TRUE(Contains(region, a));
      EXPECT_TRUE(Contains(region, b));
      EXPECT_FALSE(Contains(region, Offset(a, c.east / 2, c.north / 2)));
      CheckedArea(region);
    }
    EXPECT_NEAR(Share(regions[0], landings), 0.5, 0.03);
    EXPECT_NEAR(Share(regions[1], landings), 0.9, 0.03);
  }
}

TEST(HighestDensityRegionsTest, FarLandingDoesNotCoarsenTheMainCloud) {
  const LatLon centre{35, -100};
  std::vector<LatLon> landings = NormalCloud(5, 400, centre, 1000, 1000);
  const std::vector<Region> alone = Regions(landings, {0.5});
  // One landing 360 km away raises the standard deviation east from 1 km to about 15 km, which
  // would widen the kernels fifteenfold. The interquartile range hardly moves, so the bandwidth
  // stays near 1000 · 401^(-1/6) = 370 m and the area should stay within a tenth.
  landings.push_back(Offset(centre, 300000, 200000));
  const std::vector<Region> with_far = Regions(landings, {0.5});
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(with_far.size(), 1u);
  ASSERT_EQ(with_far[0].polygons.size(), 1u);
  EXPECT_NEAR(Share(with_far[0], landings), 0.5, 0.03);
  const double area = CheckedArea(alone[0]);
  EXPECT_NEAR(CheckedArea(with_far[0]), area, 0.1 * area);
  // Fails if the far landing gets an area of its own or stretches the main one.
  EXPECT_LT(MaxDistanceFrom(with_far[0], centre), 5000);
}

TEST(HighestDensityRegionsTest, TightLandingsStillGetASmallRegion) {
  const LatLon at{64.1, -21.9};
  struct Case {
    const char* name;
    std::vector<LatLon> landings;
  };
  const Case cases[] = {
      {"one landing", {at}},
      {"twenty identical", std::vector<LatLon>(20, at)},
      {"five within a metre", NormalCloud(3, 5, at, 0.3, 0.3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spread is zero or under a metre here, so both axes fall back to the 200 m minimum
    // exactly.
    const Bandwidth h = KernelBandwidth(c.landings);
    EXPECT_EQ(h.x, 200);
    EXPECT_EQ(h.y, 200);
    const std::vector<Region> regions = Regions(c.landings, {0.5, 0.9});
    ASSERT_EQ(regions.size(), 2u);
    double previous = 0;
    for (const Region& region : regions) {
      ASSERT_EQ(region.polygons.size(), 1u);
      EXPECT_TRUE(Contains(region, at));
      EXPECT_LT(MaxDistanceFrom(region, at), 1000);
      const double area = CheckedArea(region);
      // A lone landing at 0.5 gets a radius of about 0.32 · 200 = 64 m, and at 0.9 about 87 m, so
      // a circle of 50 m is a lower bound that catches a region shrunk to a point.
      EXPECT_GT(area, std::numbers::pi * 50 * 50);
      // The regions come in rising probability, so each has to be larger than the one before, even
      // when all landings share one density.
      EXPECT_GT(area, previous);
      previous = area;
    }
  }
}

TEST(HighestDensityRegionsTest, WiderSpreadGivesALargerRegion) {
  const LatLon centre{10, 20};
  // At 2000 m the bandwidth is about 2000 · 500^(-1/6) = 710 m, well above the 200 m minimum. It
  // therefore scales with the cloud; if the minimum applied, the ratio would not be nine.
  const std::vector<Region> narrow = Regions(NormalCloud(8, 500, centre, 2000, 2000), {0.5, 0.9});
  const std::vector<Region> wide = Regions(NormalCloud(8, 500, centre, 6000, 6000), {0.5, 0.9});
  ASSERT_EQ(narrow.size(), 2u);
  ASSERT_EQ(wide.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The same draws scaled threefold: nine times the area.
    const double ratio = CheckedArea(wide[i]) / CheckedArea(narrow[i]);
    EXPECT_NEAR(ratio, 9, 0.5) << narrow[i].probability;
  }
}

TEST(HighestDensityRegionsTest, CloudAcrossTheAntimeridian) {
  const LatLon centre{-17.5, 180};
  const std::vector<LatLon> landings = NormalCloud(4, 500, centre, 3000, 3000);
  // Makes sure the cloud really has landings on both sides of the antimeridian, without which the
  // test would prove nothing.
  ASSERT_TRUE(std::any_of(landings.begin(), landings.end(), [](LatLon p) { return p.lon > 0; }));
  ASSERT_TRUE(std::any_of(landings.begin(), landings.end(), [](LatLon p) { return p.lon < 0; }));
  const std::vector<Region> regions = Regions(landings, {0.5, 0.9});
  ASSERT_EQ(regions.size(), 2u);
  const double ellipse = 2 * std::numbers::ln2 * std::numbers::pi * 3000 * 3000;
  for (const Region& region : regions) {
    ASSERT_EQ(region.polygons.size(), 1u);
    // One piece whose longitudes run on past 180 rather than jumping to -180.
    double west = 1000, east = -1000;
    for (const LatLon& p : region.polygons[0][0]) {
      west = std::min(west, p.lon);
      east = std::max(east, p.lon);
    }
    EXPECT_LT(west, 180);
    EXPECT_GT(east, 180);
    EXPECT_LT(east - west, 1);
    EXPECT_TRUE(Contains(region, {-17.5, 179.99}));
    // The ring runs past 180, so this point matches only after a whole turn is added: -179.99
    // becomes 180.01, about 1 km east of the centre.
    EXPECT_TRUE(Contains(region, {-17.5, -179.99}));
    // Half a turn away, which guards against a turn adjustment that accepts too much.
    EXPECT_FALSE(Contains(region, {-17.5, 0}));
    // Only a lower bound, since the loop also covers the 90 % region, which is larger than this 50
    // % ellipse.
    EXPECT_GT(CheckedArea(region), 0.85 * ellipse);
  }
  EXPECT_NEAR(Share(regions[0], landings), 0.5, 0.03);
  EXPECT_NEAR(Share(regions[1], landings), 0.9, 0.03);
}

TEST(HighestDensityRegionsTest, RingOfLandingsLeavesAHoleAndAnIslandInIt) {
  // Landings around a circle of 20 km (angles evenly spread, so that the density along it is
  // even and only the radial scatter decides its edges), and a small cluster at its centre:
  // the 90 % region of the circle is an annulus, and with the cluster an annulus whose hole
  // holds the cluster's own polygon.
  const LatLon centre{50, 5};
  Random r(21, 0);
  std::vector<LatLon> landings;
  for (int i = 0; i < 2000; ++i) {
    // Landing i gets its own slot of 360/2000 = 0.18 degrees and a random place in it, which
    // avoids the gaps and clumps of fully random angles.
    const double angle = 2 * std::numbers::pi * (i + r.Uniform()) / 2000;
    const double radius = 20000 + 800 * r.Normal();
    landings.push_back(Offset(centre, radius * std::cos(angle), radius * std::sin(angle)));
  }
  const std::vector<LatLon> island = NormalCloud(22, 400, centre, 500, 500);
  // Computed before the island is added to the same vector. The circle's spread of about 14 km per
  // axis gives a bandwidth near 4 km, so the centre, 20 km from the circle, stays empty, and so
  // does the point 10 km out.
  const std::vector<Region> ring_only = Regions(landings, {0.9});
  landings.insert(landings.end(), island.begin(), island.end());
  const std::vector<Region> with_island = Regions(landings, {0.9});
  ASSERT_EQ(ring_only.size(), 1u);
  ASSERT_EQ(with_island.size(), 1u);

  ASSERT_EQ(ring_only[0].polygons.size(), 1u);
  EXPECT_EQ(ring_only[0].polygons[0].size(), 2u);  // outer ring and one hole
  EXPECT_FALSE(Contains(ring_only[0], centre));
  EXPECT_TRUE(Contains(ring_only[0], Offset(centre, 20000, 0)));
  EXPECT_FALSE(Contains(ring_only[0], Offset(centre, 10000, 0)));
  CheckedArea(ring_only[0]);

  const Region& region = with_island[0];
  ASSERT_EQ(region.polygons.size(), 2u);
  EXPECT_TRUE(Contains(region, centre));
  EXPECT_TRUE(Contains(region, Offset(centre, 0, -20000)));
  EXPECT_FALSE(Contains(region, Offset(centre, 0, -10000)));
  // Each polygon's first ring is its outer one, so the rest are holes. One hole in all means that
  // the annulus keeps its hole and that the island is a plain polygon, not a further ring of the
  // annulus.
  size_t holes = 0;
  for (const Polygon& polygon : region.polygons) holes += polygon.size() - 1;
  EXPECT_EQ(holes, 1u);
  CheckedArea(region);
}

TEST(HighestDensityRegionsTest, ProbabilityOneHoldsEveryLanding) {
  const std::vector<LatLon> landings = NormalCloud(6, 300, {0, 0}, 4000, 4000);
  const std::vector<Region> regions = Regions(landings, {1});
  // Landings 0 and 1 are 0-based in the messages, and the bad probability may come after a good
  // one: the call then fails as a whole and returns no partial result.
  ASSERT_EQ(regions.size(), 1u);
  // The least dense landing lies on the boundary, and may fall either side.
  EXPECT_GE(Share(regions[0], landings), 1 - 1.0 / 300);
  // Asking for no probabilities is not an error and yields no regions.
  EXPECT_TRUE(Regions(landings, {}).empty());
}

TEST(HighestDensityRegionsTest, RejectsBadInput) {
  const std::vector<LatLon> good = {{1, 2}, {1.01, 2.01}};
  struct Case {
    const char* name;
    std::vector<LatLon> landings;
    std::vector<double> ps;
    std::string error;
  };
  const Case cases[] = {
      {"no landings", {}, {0.5}, "no landings"},
      {"latitude beyond the pole",
       {{1, 2}, {95, 0}},
       {0.5},
       "landing 1: not a valid point (lat 95, lon 0)"},
      {"NaN longitude", {{1, kNaN}}, {0.5}, "landing 0: not a valid point (lat 1, lon nan)"},
      {"zero probability", good, {0.5, 0}, "probability 0: not in (0, 1]"},
      {"above one", good, {1.5}, "probability 1.5: not in (0, 1]"},
      {"negative", good, {-0.1}, "probability -0.1: not in (0, 1]"},
      {"NaN probability", good, {kNaN}, "probability nan: not in (0, 1]"},
  };
  for (const Case& c : cases) {
    const core::Result<std::vector<Region>> regions = HighestDensityRegions(c.landings, c.ps);
    ASSERT_FALSE(regions.ok()) << c.name;
    EXPECT_EQ(regions.error().Text(), c.error) << c.name;
    // The GeoJSON function has to pass on the same error text unchanged.
    const core::Result<std::string> json = RegionsGeoJSON(c.landings, c.ps);
    ASSERT_FALSE(json.ok()) << c.name;
    EXPECT_EQ(json.error().Text(), c.error) << c.name;
  }
}

TEST(ToGeoJSONTest, WritesAFeatureCollectionOfMultiPolygons) {
  EXPECT_EQ(ToGeoJSON({}), R"({"type":"FeatureCollection","features":[]})");
  // Points are written here as {lat, lon}, while GeoJSON puts longitude first, so {2, 1.5} comes
  // out as [1.5,2]. The -0.000001 covers a negative number in exponent form, which JSON allows.
  const Ring square = {{2, 1.5}, {2, 1.25}, {2.5, 1.25}, {2.5, -0.000001}, {2, 1.5}};
  // The first region has a polygon of one ring and one of two rings, to show the nesting; the
  // second has none and must still give a feature. The thresholds do not appear in the output.
  const std::vector<Region> regions = {
      {0.5, 1e-9, {{square}, {square, square}}},
      {0.9, 1e-10, {}},
  };
  EXPECT_EQ(ToGeoJSON(regions), R"({"type":"FeatureCollection","features":[)"
                                R"({"type":"Feature","properties":{"probability":0.5},"geometry":)"
                                R"({"type":"MultiPolygon","coordinates":[)"
                                R"([[[1.5,2],[1.25,2],[1.25,2.5],[-1e-06,2.5],[1.5,2]]],)"
                                R"([[[1.5,2],[1.25,2],[1.25,2.5],[-1e-06,2.5],[1.5,2]],)"
                                R"([[1.5,2],[1.25,2],[1.25,2.5],[-1e-06,2.5],[1.5,2]]]]}},)"
                                R"({"type":"Feature","properties":{"probability":0.9},"geometry":)"
                                R"({"type":"MultiPolygon","coordinates":[]}}]})");
}

// The GeoJSON read back with the service's own JSON reader.
struct Feature {
  // NaN equals nothing, itself included, so a feature that lacks its probability fails the later
  // comparison.
  double probability = kNaN;
  std::vector<Polygon> polygons;
};

// Strict reader: an unexpected member, a wrong type name or bytes after the end is an error.
// Members may come in any order. A missing one is not reported here but shows up when the features
// are compared with the regions.
core::Error ReadFeatures(std::string_view json, std::vector<Feature>& out) {
  using rest::JsonReader;
  JsonReader r(json);
  auto expect = [](JsonReader& r, std::string_view want) -> core::Error {
    std::string got;
    if (core::Error err = r.Str(&got)) return err;
    return got == want ? core::Error() : core::New("type " + got + ", want " + std::string(want));
  };
  auto position = [](JsonReader& r, Ring& ring) -> core::Error {
    std::vector<double> v;
    core::Error err = r.Arr([&](JsonReader& r) -> core::Error {
      double d = 0;
      core::Error e = r.Float64(&d);
      v.push_back(d);
      return e;
    });
    if (err) return err;
    if (v.size() != 2) return core::New("a position of " + std::to_string(v.size()));
    // Swaps [lon, lat] back into latitude first.
    ring.push_back({v[1], v[0]});
    return {};
  };
  auto coordinates = [&](JsonReader& r, std::vector<Polygon>& polygons) -> core::Error {
    return r.Arr([&](JsonReader& r) -> core::Error {
      // The reference stays valid while the polygon is read, because the next element is added
      // only after this one is finished; the same holds for the rings below and for the features.
      Polygon& polygon = polygons.emplace_back();
      return r.Arr([&](JsonReader& r) -> core::Error {
        Ring& ring = polygon.emplace_back();
        return r.Arr([&](JsonReader& r) { return position(r, ring); });
      });
    });
  };
  core::Error err = r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
    if (key == "type") return expect(r, "FeatureCollection");
    if (key != "features") return core::New("member " + std::string(key));
    return r.Arr([&](JsonReader& r) -> core::Error {
      Feature& f = out.emplace_back();
      return r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
        if (key == "type") return expect(r, "Feature");
        if (key == "properties") {
          return r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
            if (key != "probability") return core::New("property " + std::string(key));
            return r.Float64(&f.probability);
          });
        }
        if (key != "geometry") return core::New("member " + std::string(key));
        return r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
          if (key == "type") return expect(r, "MultiPolygon");
          if (key != "coordinates") return core::New("geometry member " + std::string(key));
          return coordinates(r, f.polygons);
        });
      });
    });
  });
  if (err) return err;
  return r.AtEnd() ? core::Error() : core::New("trailing bytes");
}

TEST(RegionsGeoJSONTest, ReadsBackAsTheRegions) {
  // The first cloud is centred 0.03 degrees, a little over 2 km, west of the antimeridian, and the
  // second lies some 45 km off on the other side, so longitudes past 180 and several polygons go
  // through the round trip.
  std::vector<LatLon> landings = NormalCloud(9, 300, {45.5, 179.97}, 2000, 3000);
  const std::vector<LatLon> other = NormalCloud(10, 100, {45.7, -179.5}, 1000, 1000);
  landings.insert(landings.end(), other.begin(), other.end());
  const std::vector<double> ps = {0.5, 0.9, 0.99};
  const core::Result<std::string> json = RegionsGeoJSON(landings, ps);
  ASSERT_TRUE(json.ok()) << json.error().Text();
  const std::vector<Region> regions = Regions(landings, ps);
  // Equal text also shows that the regions come out identical when computed twice from the same
  // landings.
  EXPECT_EQ(*json, ToGeoJSON(regions));

  std::vector<Feature> features;
  const core::Error err = ReadFeatures(*json, features);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(features.size(), ps.size());
  for (size_t i = 0; i < ps.size(); ++i) {
    SCOPED_TRACE(ps[i]);
    EXPECT_EQ(features[i].probability, ps[i]);
    ASSERT_EQ(features[i].polygons.size(), regions[i].polygons.size());
    EXPECT_GE(features[i].polygons.size(), 1u);
    for (size_t k = 0; k < regions[i].polygons.size(); ++k) {
      const Polygon& got = features[i].polygons[k];
      const Polygon& want = regions[i].polygons[k];
      ASSERT_EQ(got.size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        ASSERT_EQ(got[j].size(), want[j].size());
        for (size_t v = 0; v < want[j].size(); ++v) {
          // Compared without tolerance: the writer must print enough digits for the reader to
          // recover the same double.
          EXPECT_EQ(got[j][v].lat, want[j][v].lat);
          EXPECT_EQ(got[j][v].lon, want[j][v].lon);
          // Rounded to 1e-6 degrees.
          EXPECT_NEAR(want[j][v].lon * 1e6, std::round(want[j][v].lon * 1e6), 1e-6);
        }
      }
    }
    CheckedArea(regions[i]);
  }
}

}  // namespace
}  // namespace velmora::spread
