// The forecast server fails under the real velmora-api in the middle of a cycle: it goes away
// while a file is on its way (its connections closed, later ones refused), it drops connections
// without an answer, or it cuts a body short. The run fails, releases the lock and keeps no short
// file while the API goes on answering; with the server back, the next run completes the cycle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/weather_rig.h"

namespace velmora::e2e {
namespace {

using namespace support;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(MirrorFailureTest, FailsTheRunUntilTheServerIsBack) {
  constexpr int64_t kStep = 24;
  struct Case {
    const char* name;
    std::function<void(WeatherRig&)> before_start;
    // Once the service has started; it makes the run fail.
    std::function<void(WeatherRig&)> once_started;
    std::function<void(WeatherRig&)> recover;
    // Whether the failure is that step's own. A server that goes away fails every transfer on
    // its way at once, and whichever of them ends first fails the run.
    bool only_the_step_fails;
  };
  const Case cases[] = {
      {"stopped mid-body", [](WeatherRig& rig) { rig.SetFaultOnStep(kStep, Trickling()); },
       [](WeatherRig& rig) {
         const std::string part = rig.PathOf(rig.FileOfStep(kStep) + ".part");
         ASSERT_TRUE(WaitUntil([&] { return SizeOf(part).value_or(0) > 0; }, kFaultWait));
         rig.StopMirror();
       },
       [](WeatherRig& rig) { ASSERT_TRUE(rig.RestartMirror()); }, false},
      {"connections dropped",
       [](WeatherRig& rig) { rig.SetFaultOnStep(kStep, MirrorFault::Dropped()); },
       [](WeatherRig&) {}, [](WeatherRig& rig) { rig.mirror()->ClearFaults(); }, true},
      {"body cut short",
       [](WeatherRig& rig) { rig.SetFaultOnStep(kStep, MirrorFault::Truncated(5000)); },
       [](WeatherRig&) {}, [](WeatherRig& rig) { rig.mirror()->ClearFaults(); }, true},
  };
  std::vector<std::unique_ptr<WeatherRig>> rigs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rigs.push_back(WeatherRig::Create(kSmallGrid));
    ASSERT_NE(rigs.back(), nullptr);
    c.before_start(*rigs.back());
    ASSERT_TRUE(rigs.back()->StartService(kQuickRuns));
  }

  for (size_t i = 0; i < rigs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WeatherRig& rig = *rigs[i];
    ASSERT_NO_FATAL_FAILURE(c.once_started(rig));
    auto failed = rig.service().WaitForMessage("GRIB update failed", kFaultWait);
    ASSERT_TRUE(failed) << rig.service().Transcript();
    const std::string file = rig.FileOfStep(kStep);
    // Without its step ("gfs.t12z.pgrb2.0p50.f"), the name says only that a file of the cycle
    // failed.
    EXPECT_THAT(failed->StringAt("error"),
                HasSubstr(c.only_the_step_fails ? file : file.substr(0, file.size() - 3)));
    EXPECT_FALSE(rig.LockHeld());
    rig.ExpectServing();
    // No later run can succeed before the server is back.
    const DirState failing = rig.State();
    EXPECT_THAT(failing.forecasts, Not(Contains(rig.FileOfStep(kStep)))) << Describe(failing);
    EXPECT_THAT(failing.cubes, IsEmpty()) << Describe(failing);
    ASSERT_NO_FATAL_FAILURE(c.recover(rig));
    rig.ExpectNothingShort();
  }

  for (size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    WeatherRig& rig = *rigs[i];
    ASSERT_TRUE(rig.WaitForCount("GRIB update completed successfully", 1))
        << rig.service().Transcript();
    rig.ExpectCycleComplete();
    rig.StopService();
  }
}

}  // namespace
}  // namespace velmora::e2e
