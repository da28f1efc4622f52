// A forecast server down at start under the real velmora-api, with retries on: the failed runs
// are tried again after the delay, doubled each time, instead of an interval later, and the
// first run after the server is back completes the cycle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/weather_rig.h"

namespace velmora::e2e {
namespace {

using namespace support;

TEST(RetryTest, AFailedUpdateIsTriedAgainSoonerAndSoonerLess) {
  std::unique_ptr<WeatherRig> rig = WeatherRig::Create(kSmallGrid);
  ASSERT_NE(rig, nullptr);
  rig->SetFaultOnStep(24, MirrorFault::WithStatus(503));
  // An interval of an hour: without the retries no second run would come during the test.
  ASSERT_TRUE(rig->StartService({"ORVO_VELMORA_GRIB_UPDATER_INTERVAL=1h",
                                 "ORVO_VELMORA_GRIB_UPDATER_TIMEOUT=30s",
                                 "ORVO_VELMORA_GRIB_UPDATER_RETRY=200ms"}));
  ASSERT_TRUE(rig->WaitForCount("GRIB update will be retried", 2)) << rig->service().Transcript();
  rig->mirror()->ClearFaults();
  ASSERT_TRUE(rig->WaitForCount("GRIB update completed successfully", 1))
      << rig->service().Transcript();
  rig->ExpectCycleComplete();

  const std::vector<JsonValue> retries =
      rig->service().LinesWithMessage("GRIB update will be retried");
  ASSERT_GE(retries.size(), 2u);
  EXPECT_EQ(retries[0].StringAt("level"), "info");
  EXPECT_EQ(retries[0].Find("failures")->AsNumber(), 1);
  EXPECT_EQ(retries[1].Find("failures")->AsNumber(), 2);
  EXPECT_EQ(retries[1].Find("retry_in")->AsNumber(), 2 * retries[0].Find("retry_in")->AsNumber());
  EXPECT_GE(rig->service().LinesWithMessage("GRIB update failed").size(), 2u);
  rig->StopService();
}

}  // namespace
}  // namespace velmora::e2e
