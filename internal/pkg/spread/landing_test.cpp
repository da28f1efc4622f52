#include "internal/pkg/spread/landing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace velmora::spread {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MedianLandingTest, ComponentWiseMedian) {
  struct Case {
    const char* name;
    std::vector<LatLon> landings;
    LatLon expected;
  };
  const Case cases[] = {
      {"one", {{51.5, -0.1}}, {51.5, -0.1}},
      {"odd count, outlier ignored", {{10, 20}, {11, 21}, {12, 90}}, {11, 21}},
      {"even count takes the middle pair's mean", {{1, 1}, {2, 2}, {3, 3}, {4, 5}}, {2.5, 2.5}},
      // Unwrapped around 180°: 179.8, 179.9, 180.1 → 179.9, not a point near 0°.
      {"across the antimeridian", {{0, 179.9}, {1, -179.9}, {2, 179.8}}, {1, 179.9}},
      // 179.9, 180.1, 180.2 → 180.1 → -179.9 once brought back into [-180, 180).
      {"median east of it", {{0, 179.9}, {0, -179.9}, {0, -179.8}}, {0, -179.9}},
      {"longitudes beyond ±180 read modulo 360", {{0, 370}, {0, 10}, {0, -350}}, {0, 10}},
  };
  for (const Case& c : cases) {
    const LatLon m = MedianLanding(c.landings);
    EXPECT_NEAR(m.lat, c.expected.lat, 1e-9) << c.name;
    EXPECT_NEAR(m.lon, c.expected.lon, 1e-9) << c.name;
    EXPECT_TRUE(m.lon >= -180 && m.lon < 180) << c.name;
  }
}

TEST(MedianLandingTest, NoAnswerForNoOrInvalidLandings) {
  const std::vector<std::vector<LatLon>> inputs = {
      {}, {{91, 0}}, {{0, 0}, {kNaN, 0}}, {{0, std::numeric_limits<double>::infinity()}}};
  for (const auto& landings : inputs) {
    const LatLon m = MedianLanding(landings);
    EXPECT_TRUE(std::isnan(m.lat) && std::isnan(m.lon)) << landings.size();
  }
}

TEST(DistanceMetresTest, Haversine) {
  const double degree = kEarthRadius * std::numbers::pi / 180;  // 111,195.08 m
  EXPECT_NEAR(DistanceMetres({0, 0}, {1, 0}), degree, 1e-6);
  EXPECT_NEAR(DistanceMetres({0, 0}, {0, 1}), degree, 1e-6);
  EXPECT_NEAR(DistanceMetres({60, 10}, {60, 11}), 55597.01, 0.01);  // about cos 60° of a degree
  EXPECT_EQ(DistanceMetres({45, 7}, {45, 7}), 0);
  // Short across the antimeridian, and the same whichever way the longitudes are written.
  EXPECT_NEAR(DistanceMetres({0, 179.95}, {0, -179.95}), 0.1 * degree, 1e-6);
  EXPECT_NEAR(DistanceMetres({0, 179.95}, {0, 180.05}), 0.1 * degree, 1e-6);
  EXPECT_NEAR(DistanceMetres({0, 0}, {0, 180}), std::numbers::pi * kEarthRadius, 1e-6);
  EXPECT_NEAR(DistanceMetres({0, 0}, {1, 0}, 1000), std::numbers::pi / 180 * 1000, 1e-9);
  EXPECT_TRUE(std::isnan(DistanceMetres({kNaN, 0}, {0, 0})));
}

TEST(DistancePercentilesTest, LinearBetweenOrderStatistics) {
  // Due north of the centre, 1 to 4 km (in any order).
  const double km = 1000 / (kEarthRadius * std::numbers::pi / 180);
  const std::vector<LatLon> landings = {{3 * km, 0}, {1 * km, 0}, {4 * km, 0}, {2 * km, 0}};
  const std::vector<double> ps = {0, 25, 50, 90, 100, -1, 100.5, kNaN};
  const std::vector<double> got = DistancePercentiles(landings, {0, 0}, ps);
  ASSERT_EQ(got.size(), ps.size());
  const double expected[] = {1000, 1750, 2500, 3700, 4000};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << ps[i];
  for (size_t i = std::size(expected); i < ps.size(); ++i) EXPECT_TRUE(std::isnan(got[i])) << ps[i];

  const std::vector<double> one = DistancePercentiles(std::vector<LatLon>{{km, 0}}, {0, 0}, ps);
  EXPECT_NEAR(one[0], 1000, 1e-6);
  EXPECT_NEAR(one[4], 1000, 1e-6);
}

TEST(DistancePercentilesTest, AllNaNWithoutUsableInput) {
  const std::vector<double> ps = {50, 90};
  const std::vector<LatLon> good = {{0, 0}, {1, 1}};
  const std::vector<LatLon> bad = {{0, 0}, {-90.5, 1}};
  for (const auto& got : {DistancePercentiles({}, {0, 0}, ps), DistancePercentiles(bad, {0, 0}, ps),
                          DistancePercentiles(good, {kNaN, 0}, ps)}) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
  }
}

}  // namespace
}  // namespace velmora::spread
