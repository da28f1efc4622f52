// The real velmora-api is killed (SIGKILL: nothing of it runs after) in the middle of a download
// or of an assembly, then started again once its lock is gone, as when the key expires. What it
// left holds nothing short under a final name and no cube that could pass for whole; the new
// process completes the cycle, fetching only what is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/grib/util.h"
#include "tests/e2e/weather_rig.h"

namespace velmora::e2e {
namespace {

using namespace support;

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(KilledUpdateTest, TheNextProcessCompletesTheCycle) {
  constexpr int64_t kSlowStep = 24;
  struct Case {
    const char* name;
    FixtureGrid grid;
    bool slow_download;
    // Whether the service has got to the point of the kill.
    std::function<bool(const WeatherRig&)> reached;
    size_t files_fetched_again;
  };
  const Case cases[] = {
      {"mid-download", kSmallGrid, true,
       [](const WeatherRig& rig) {
         // Every other file is in; the slow one has begun.
         return rig.State().forecasts.size() == grib::steps.size() - 1 &&
                SizeOf(rig.PathOf(rig.FileOfStep(kSlowStep) + ".part")).value_or(0) > 0;
       },
       1},
      {"mid-assembly", kFullGrid, false,
       [](const WeatherRig& rig) {
         // The cube is reserved at its full length and being written, under whatever name.
         for (const std::string& name : Entries(rig.dir())) {
           if (name.find(".cube") != std::string::npos &&
               SizeOf(rig.PathOf(name)) == kCubeFileBytes) {
             return true;
           }
         }
         return false;
       },
       0},
  };
  std::vector<std::unique_ptr<WeatherRig>> rigs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rigs.push_back(WeatherRig::Create(c.grid));
    ASSERT_NE(rigs.back(), nullptr);
    if (c.slow_download) rigs.back()->SetFaultOnStep(kSlowStep, Trickling());
    ASSERT_TRUE(rigs.back()->StartService());
  }

  // Each service is killed the moment it gets to its point, all of them watched at once.
  std::vector<bool> killed(rigs.size(), false);
  const bool all_killed = WaitUntil(
      [&] {
        for (size_t i = 0; i < rigs.size(); ++i) {
          if (!killed[i] && cases[i].reached(*rigs[i])) {
            killed[i] = rigs[i]->service().Signal(SIGKILL);
          }
        }
        return std::find(killed.begin(), killed.end(), false) == killed.end();
      },
      kFaultWait);
  for (size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(killed[i]) << Describe(rigs[i]->State()) << "\n" << rigs[i]->service().Transcript();
  }
  ASSERT_TRUE(all_killed);

  for (size_t i = 0; i < rigs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WeatherRig& rig = *rigs[i];
    ASSERT_EQ(rig.service().WaitExit(kFaultWait), ExitStatus::Killed(SIGKILL));
    ASSERT_THAT(rig.service().LinesWithMessage("GRIB update completed successfully"), IsEmpty())
        << "the update finished before the kill";
    const DirState dead = rig.ExpectNothingShort();
    EXPECT_THAT(dead.cubes, IsEmpty()) << Describe(dead);
    if (c.slow_download) {
      EXPECT_THAT(dead.forecasts, Not(Contains(rig.FileOfStep(kSlowStep))));
    } else {
      // The dead assembly's cube, reserved and half written, is there only as a ".part" file.
      EXPECT_EQ(dead.forecasts.size(), grib::steps.size()) << Describe(dead);
      EXPECT_THAT(dead.parts, Contains(EndsWith(".cube.part"))) << Describe(dead);
    }
    // The dead holder never released its lock.
    ASSERT_TRUE(rig.DeleteLock());
    rig.mirror()->ClearFaults();
    rig.mirror()->ResetLog();
    ASSERT_TRUE(rig.StartService());
  }

  for (size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    WeatherRig& rig = *rigs[i];
    ASSERT_TRUE(rig.service().WaitForMessage("GRIB update completed successfully", kFaultWait))
        << rig.service().Transcript();
    // Counted before the checks below, which ask the mirror for its files too.
    const size_t fetched = rig.mirror()->RequestCount();
    rig.ExpectCycleComplete();
    if (rig.SameCycleAsAtStart()) {
      EXPECT_EQ(fetched, cases[i].files_fetched_again);
    }
    rig.ExpectServing();
    rig.StopService();
  }
}

}  // namespace
}  // namespace velmora::e2e
