#include "internal/pkg/grib/cubes/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/grib/util.h"
#include "pkg/core/filepath.h"
#include "tests/support/gribgen.h"
#include "tests/support/temp_dir.h"

namespace velmora::grib::cubes {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

// Six cycles, six hours apart, from 2025-06-21 00 UTC.
const TimePoint kC0{std::chrono::seconds(1750464000)};
TimePoint Cycle(int k) { return kC0 + std::chrono::hours(6 * k); }
const TimePoint kNow = Cycle(5) + 5h;
constexpr core::Duration kStale = 45min;

enum class Kind {
  kSparse,     // any bytes, of a given length
  kForecast,   // a GRIB2 message of a given reference time
  kDirectory,  // a directory of that name
  kSymlink,    // a symbolic link to a file outside the directory
};

struct Entry {
  std::string name;
  Kind kind = Kind::kSparse;
  TimePoint reference{};    // kForecast
  core::Duration age = 1h;  // before kNow, as the modification time
  bool locked = false;      // an flock held on it, as by a writer
  bool removed = false;     // what the run must do
};

std::string ForecastBytes(TimePoint reference) {
  support::GribField f;
  f.reference = reference;
  f.ni = 4;
  f.nj = 2;
  f.values = support::WindLikeValues(8, 1);
  auto bytes = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

std::string CubeName(int k) { return core::BaseName(CubePath("", Cycle(k))); }
std::string HeightsName(int k) { return core::BaseName(HeightsPath("", Cycle(k))); }
std::string ForecastName(int hour, int64_t step) {
  return fileName(TimePoint(std::chrono::hours(hour)), step);
}

class Directory {
 public:
  explicit Directory(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) Make(e);
  }
  ~Directory() {
    for (int fd : locks_) close(fd);
  }
  const std::string& path() const { return dir_.path(); }

  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

 private:
  void Make(const Entry& e) {
    const std::string p = path() + "/" + e.name;
    if (e.kind == Kind::kDirectory) {
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
      return;
    }
    if (e.kind == Kind::kSymlink) {
      ASSERT_FALSE(support::WriteFileBytes(outside_.path() + "/target", "x"));
      ASSERT_EQ(symlink((outside_.path() + "/target").c_str(), p.c_str()), 0);
      return;
    }
    if (e.kind == Kind::kForecast) {
      ASSERT_FALSE(support::WriteFileBytes(p, ForecastBytes(e.reference)));
    } else {
      ASSERT_FALSE(support::WriteFileBytes(p, std::string(1000, 'c')));
    }
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto ns = (kNow - e.age).time_since_epoch().count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(futimens(fd, times), 0);
    if (e.locked) {
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
      locks_.push_back(fd);
    } else {
      close(fd);
    }
  }

  support::TempDir dir_{"velmora-retention"};
  support::TempDir outside_{"velmora-retention-outside"};
  std::vector<int> locks_;
};

void ExpectRun(const std::vector<Entry>& entries, int64_t keep, TimePoint installed,
               bool heights = false, Horizon horizon = {}) {
  Directory dir(entries);
  const PruneResult r =
      PruneOldCycles(PruneRules{dir.path(), keep, installed, kNow, kStale, heights, horizon});
  EXPECT_TRUE(r.failed.empty());
  std::set<std::string> removed, kept;
  for (const Entry& e : entries) (e.removed ? removed : kept).insert(e.name);
  EXPECT_EQ(std::set<std::string>(r.removed.begin(), r.removed.end()), removed);
  EXPECT_TRUE(std::is_sorted(r.removed.begin(), r.removed.end()));
  EXPECT_EQ(dir.Names(), kept);
  int64_t bytes = 0;
  for (const Entry& e : entries) {
    if (e.removed)
      bytes += static_cast<int64_t>(e.kind == Kind::kForecast ? ForecastBytes(e.reference).size()
                                                              : 1000);
  }
  EXPECT_EQ(r.bytes, bytes);
}

TEST(RetentionTest, KeepsTheNewestCyclesAndOnlyTheServicesOwnFiles) {
  const std::vector<Entry> entries = {
      // Cubes by the cycle in their name, whoever wrote them; the newest two stay.
      {.name = CubeName(4)},
      {.name = CubeName(3)},
      {.name = CubeName(2), .removed = true},
      {.name = CubeName(0), .age = 30h, .removed = true},
      // Forecast files by their first message's reference time, not their name.
      {.name = ForecastName(0, 0), .kind = Kind::kForecast, .reference = Cycle(4)},
      {.name = ForecastName(18, 3), .kind = Kind::kForecast, .reference = Cycle(3)},
      {.name = ForecastName(12, 48),
       .kind = Kind::kForecast,
       .reference = Cycle(2),
       .removed = true},
      {.name = ForecastName(0, 6), .kind = Kind::kForecast, .reference = Cycle(0), .removed = true},
      // Newer than every cube: another instance is ahead of us.
      {.name = ForecastName(6, 9), .kind = Kind::kForecast, .reference = Cycle(5)},
      // Unreadable: it has no reference time, and the next download of its name replaces it.
      {.name = ForecastName(6, 12)},
      // Stale ".part" files of our names go; locked or young ones stay, whatever their cycle.
      {.name = CubeName(1) + ".part", .age = 46min, .removed = true},
      {.name = ForecastName(0, 21) + ".part", .age = 3h, .removed = true},
      {.name = ForecastName(0, 24) + ".part", .age = 3h, .locked = true},
      {.name = CubeName(5) + ".part", .age = 10min},
      {.name = ForecastName(6, 27) + ".part", .age = 45min},
      // Names that are not the service's own stay, however old.
      {.name = "latest.cube", .age = 300h},
      {.name = CubeName(0) + ".bak", .age = 300h},
      {.name = "20250621_07.cube", .age = 300h},
      {.name = "20250621_00.CUBE", .age = 300h},
      {.name = "gfs.t00z.pgrb2.0p25.f000", .kind = Kind::kForecast, .reference = Cycle(0)},
      {.name = "gfs.t00z.pgrb2.0p50.f001", .kind = Kind::kForecast, .reference = Cycle(0)},
      {.name = "gfs.t03z.pgrb2.0p50.f000", .kind = Kind::kForecast, .reference = Cycle(0)},
      {.name = "notes.part", .age = 300h},
      {.name = "gfs.t00z.pgrb2.0p50.f000.part.part", .age = 300h},
      // Of a service's name but not a regular file.
      {.name = CubeName(-4), .kind = Kind::kDirectory},
      {.name = CubeName(-8), .kind = Kind::kSymlink},
  };
  ExpectRun(entries, 2, Cycle(4));
}

TEST(RetentionTest, NeverRemovesTheCubeInUse) {
  // Another instance has built newer cycles; ours is older than every kept one and stays.
  const std::vector<Entry> entries = {
      {.name = CubeName(5)},
      {.name = CubeName(4), .removed = true},
      {.name = CubeName(3), .removed = true},
      {.name = CubeName(1)},
      {.name = ForecastName(6, 0), .kind = Kind::kForecast, .reference = Cycle(1), .removed = true},
  };
  ExpectRun(entries, 1, Cycle(1));
}

TEST(RetentionTest, FewerCyclesThanKeptRemovesOnlyStalePartFiles) {
  const std::vector<Entry> entries = {
      {.name = CubeName(3)},
      {.name = CubeName(2)},
      {.name = ForecastName(0, 0), .kind = Kind::kForecast, .reference = Cycle(0)},
      {.name = ForecastName(6, 0) + ".part", .age = 2h, .removed = true},
  };
  ExpectRun(entries, 3, Cycle(3));
}

TEST(RetentionTest, HeightsFilesGoWithTheirCyclesWhenTheyAreBuilt) {
  for (const bool heights : {false, true}) {
    SCOPED_TRACE(heights);
    const std::vector<Entry> entries = {
        {.name = CubeName(4)},
        {.name = HeightsName(4)},
        {.name = CubeName(2), .removed = true},
        {.name = HeightsName(2), .removed = heights},
        // Without its cube, by the cycle in its name: an old one goes, a newer one (another
        // instance is ahead of us) stays.
        {.name = HeightsName(0), .removed = heights},
        {.name = HeightsName(5)},
        {.name = HeightsName(1) + ".part", .age = 2h, .removed = heights},
        {.name = HeightsName(3) + ".part", .age = 2h, .locked = true},
        {.name = "20250621_07.heights", .age = 300h},
        {.name = CubeName(0) + ".heights.bak", .age = 300h},
    };
    ExpectRun(entries, 1, Cycle(4), heights);
  }
}

TEST(RetentionTest, AnInstanceRemovesOnlyTheCubesOfItsOwnHorizon) {
  const Horizon h54 = *Horizon::OfHours(54);
  const auto cube54 = [&](int k) { return core::BaseName(CubePath("", Cycle(k), h54)); };
  const auto heights54 = [&](int k) { return core::BaseName(HeightsPath("", Cycle(k), h54)); };
  for (const bool longer : {false, true}) {
    SCOPED_TRACE(longer);
    const std::vector<Entry> entries = {
        // The cycles are counted among one's own cubes: another horizon's newer cube does not
        // push one's own out, nor is it removed.
        {.name = CubeName(4), .removed = false},
        {.name = CubeName(2), .removed = !longer},
        {.name = HeightsName(2), .removed = !longer},
        {.name = cube54(5)},
        {.name = cube54(3), .removed = longer},
        {.name = heights54(3), .removed = longer},
        {.name = cube54(1) + ".part", .age = 2h, .removed = longer},
        {.name = heights54(1) + ".part", .age = 2h, .removed = longer},
        // The forecast files are shared; the steps past 48 hours are only the longer one's.
        {.name = ForecastName(12, 48),
         .kind = Kind::kForecast,
         .reference = Cycle(2),
         .removed = true},
        {.name = ForecastName(12, 54),
         .kind = Kind::kForecast,
         .reference = Cycle(2),
         .removed = longer},
        {.name = ForecastName(12, 57), .kind = Kind::kForecast, .reference = Cycle(2)},
    };
    if (longer) {
      ExpectRun(entries, 1, Cycle(5), true, h54);
    } else {
      ExpectRun(entries, 1, Cycle(4), true);
    }
  }
}

TEST(RetentionTest, AMissingDirectoryIsOneFailure) {
  const PruneResult r =
      PruneOldCycles(PruneRules{"/nonexistent/velmora", 2, Cycle(1), kNow, kStale, false, {}});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, "/nonexistent/velmora");
  EXPECT_EQ(r.failed[0].second.Text(), "open /nonexistent/velmora: no such file or directory");
  EXPECT_TRUE(r.removed.empty());
}

}  // namespace
}  // namespace velmora::grib::cubes
