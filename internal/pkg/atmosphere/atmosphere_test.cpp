#include "internal/pkg/atmosphere/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::atmosphere {
namespace {

TEST(AtmosphereDensityTest, MatchesTheStandardTables) {
  // The standard's densities at its layer bases, given in geopotential metres; the function takes
  // geometric altitudes, z = r·h / (r − h) with r = 6,356,766 m.
  constexpr double kR = 6356766;
  struct Case {
    double geopotential;
    double density;  // kg/m³
    double tolerance;
  };
  const Case cases[] = {
      {0, 1.2250, 1e-4},       {11000, 0.36392, 2e-4},  {20000, 0.088035, 2e-4},
      {32000, 0.013225, 5e-4}, {47000, 0.001428, 1e-3}, {51000, 0.000862, 1e-3},
  };
  for (const Case& c : cases) {
    const double z = kR * c.geopotential / (kR - c.geopotential);
    EXPECT_NEAR(DensityAtAltitude(z), c.density, c.density * c.tolerance) << c.geopotential;
  }
  // Below sea level the lowest layer goes on: warmer and denser.
  EXPECT_NEAR(DensityAtAltitude(-500), 1.2849, 1.2849 * 2e-4);
}

TEST(AtmosphereDensityTest, ContinuousAcrossLayersAndFiniteOverTheAcceptedRange) {
  // The layers' base pressures are tabulated to about five digits, so the density may step by
  // that much where two layers meet; a wrong temperature would step by percents.
  constexpr double kR = 6356766;
  for (double base : {11000.0, 20000.0, 32000.0, 47000.0, 51000.0}) {
    const double z = kR * base / (kR - base);
    EXPECT_NEAR(DensityAtAltitude(z - 1e-6), DensityAtAltitude(z + 1e-6),
                DensityAtAltitude(z) * 1e-4)
        << base;
  }
  for (double z = -500; z <= 60000; z += 250) {
    const double rho = DensityAtAltitude(z);
    EXPECT_TRUE(std::isfinite(rho) && rho > 0) << z;
  }
}

}  // namespace
}  // namespace velmora::atmosphere
