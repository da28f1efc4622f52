// The disk fills up under the real velmora-api: during a download, with the forecast files
// themselves, and during an assembly, whose cube cannot be reserved. Each fails its run with the
// disk's reason and leaves nothing short under a final name while the API goes on answering;
// once there is room again (the volume grown, or someone else's files deleted), the next run
// completes the cycle.
//
// The data directory is a small tmpfs that the test mounts; where mounting is not permitted the
// test is skipped.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/grib/util.h"
#include "tests/e2e/weather_rig.h"
#include "tests/support/tmpfs.h"

namespace velmora::e2e {
namespace {

using namespace support;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kMiB = 1024 * 1024;
// Room for a cube and its cycle's forecast files, with some to spare.
constexpr int64_t kRoomForACycle = 1300 * kMiB;

TEST(DiskFullTest, FailsTheRunUntilThereIsRoomAgain) {
  struct Case {
    const char* name;
    int64_t size;    // of the file system
    int64_t filler;  // bytes of someone else's file on it from the start
    std::string failure;
    bool grow;  // room is made by growing the file system, else by deleting the filler
  };
  const Case cases[] = {
      // Five forecast files fit, the sixth is cut off as it is written.
      {"download", 64 * 1024, 0, ".part: no space left on device", true},
      // The files fit, the cube's 1.2 GB do not.
      {"assembly", kRoomForACycle, kRoomForACycle - 2 * kMiB,
       "reserve 1201870080 bytes for cube file ", false},
  };
  struct Running {
    const Case& c;
    std::unique_ptr<WeatherRig> rig;
    std::unique_ptr<Tmpfs> disk;  // unmounted before the rig removes its directory
    std::string filler;
  };
  std::vector<Running> running;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = WeatherRig::Create(kSmallGrid);
    ASSERT_NE(rig, nullptr);
    auto disk = Tmpfs::Mount(rig->dir(), c.size);
    if (!disk.ok() && core::Is(disk.error(), ErrMountNotPermitted)) {
      GTEST_SKIP() << "the data directory must be a tmpfs of the test's own, and "
                   << disk.error().Text();
    }
    ASSERT_TRUE(disk.ok()) << disk.error().Text();
    const std::string filler = rig->PathOf("someone-elses-files");
    if (c.filler > 0) {
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, c.filler), 0);
      close(fd);
    }
    ASSERT_TRUE(rig->StartService(kQuickRuns));
    running.push_back({c, std::move(rig), std::move(disk).value(), filler});
  }

  for (Running& r : running) {
    SCOPED_TRACE(r.c.name);
    WeatherRig& rig = *r.rig;
    auto failed = rig.service().WaitForMessage("GRIB update failed", kFaultWait);
    ASSERT_TRUE(failed) << rig.service().Transcript();
    const std::string error = failed->StringAt("error");
    EXPECT_THAT(error, HasSubstr(rig.dir()));
    EXPECT_THAT(error, HasSubstr(r.c.failure));
    EXPECT_THAT(error, EndsWith("no space left on device"));
    EXPECT_FALSE(rig.LockHeld());
    const DirState after = rig.ExpectNothingShort();
    EXPECT_THAT(after.cubes, IsEmpty()) << Describe(after);
    if (!r.c.grow) {
      // A cube that could not be reserved leaves nothing behind, not even its ".part" file.
      EXPECT_EQ(after.forecasts.size(), grib::steps.size()) << Describe(after);
      EXPECT_THAT(after.parts, IsEmpty()) << Describe(after);
    }
    rig.ExpectServing();
    if (r.c.grow) {
      const core::Error err = r.disk->Resize(kRoomForACycle);
      ASSERT_FALSE(err) << err.Text();
    } else {
      ASSERT_EQ(unlink(r.filler.c_str()), 0);
    }
  }

  for (Running& r : running) {
    SCOPED_TRACE(r.c.name);
    WeatherRig& rig = *r.rig;
    ASSERT_TRUE(rig.WaitForCount("GRIB update completed successfully", 1))
        << rig.service().Transcript();
    rig.ExpectCycleComplete();
    rig.ExpectServing();
    rig.StopService();
  }
}

}  // namespace
}  // namespace velmora::e2e
