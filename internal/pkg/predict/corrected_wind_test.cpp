#include "internal/pkg/predict/corrected_wind.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::predict {
namespace {

using namespace std::chrono_literals;

const core::TimePoint kCycle{std::chrono::seconds(1750593600)};  // 2025-06-22 12:00 UTC

// 5 m/s from the west everywhere, for the cycle's 48 hours.
class Westerly final : public WindField {
 public:
  core::TimePoint Cycle() const override { return kCycle; }
  core::Result<grib::Wind> At(double, double, double, core::TimePoint t) const override {
    if (t < kCycle || t > kCycle + 48h) return core::New("out of the cycle");
    return grib::Wind{5, 0};
  }
};

// The drift a track showed between 10 and 11 km, 8 m/s faster than forecast and 2 m/s north,
// gives one correction per band it crossed; the rest of the flight reads the forecast plus the
// correction, fading with height beyond the bands and with time since it was seen.
TEST(CorrectedWindTest, WhatTheTrackShowedFadesWithHeightAndTime) {
  const Westerly forecast;
  const core::TimePoint seen = kCycle + 3h;
  std::vector<DriftObservation> observations;
  for (double alt = 10100; alt < 11000; alt += 200) {
    observations.push_back({seen, 52, 0, alt, 13, 2});
  }
  observations.push_back({kCycle - 1h, 52, 0, 20000, 50, 50});  // before the cycle: unread
  const std::vector<WindCorrection> bands = CorrectionsFrom(forecast, observations);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].bottom, 10000);
  EXPECT_EQ(bands[0].top, 10500);
  EXPECT_EQ(bands[0].observations, 2);
  EXPECT_EQ(bands[1].observations, 3);
  EXPECT_DOUBLE_EQ(bands[1].east, 8);
  EXPECT_DOUBLE_EQ(bands[1].north, 2);
  EXPECT_EQ(bands[1].measured, seen);

  const CorrectedWind corrected(forecast, bands);
  struct Case {
    const char* name;
    double alt;
    core::TimePoint t;
    double weight;  // of the correction
  };
  const Case cases[] = {
      {"in a band when seen", 10700, seen, 1},
      {"in a band before it was seen", 10200, seen - 1h, 1},
      {"in a band six hours later", 10700, seen + 6h, std::exp(-1)},
      {"a kilometre above the bands", 12000, seen, std::exp(-1)},
      {"two kilometres below them", 8000, seen, std::exp(-2)},
      {"far above, later", 30000, seen + 12h, std::exp(-19) * std::exp(-2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<grib::Wind> w = corrected.At(52, 0, c.alt, c.t);
    ASSERT_TRUE(w.ok());
    EXPECT_NEAR(w->u, 5 + 8 * c.weight, 1e-9);
    EXPECT_NEAR(w->v, 2 * c.weight, 1e-9);
  }
  EXPECT_FALSE(corrected.At(52, 0, 10700, kCycle + 49h).ok());  // the forecast's errors stay
  EXPECT_EQ(CorrectedWind(forecast, {}).At(52, 0, 10700, seen)->u, 5);
}

}  // namespace
}  // namespace velmora::predict
