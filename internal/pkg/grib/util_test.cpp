#include "internal/pkg/grib/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

namespace velmora::grib {
namespace {

using namespace std::chrono;

core::TimePoint At(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0, int64_t ns = 0) {
  return core::TimePoint(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                         seconds(s) + nanoseconds(ns));
}

// The instant in a readable UTC form, for comparisons whose failures should be legible.
std::string Show(core::TimePoint t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%09ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(tod.hours().count()),
                long(tod.minutes().count()), long(tod.seconds().count()),
                long(tod.subseconds().count()));
  return buf;
}

TEST(NearestRunTest, TakesTheStartOfTheSixHourBlock) {
  struct Case {
    core::TimePoint in, want;
  };
  const Case cases[] = {
      {At(2025, 6, 22, 0), At(2025, 6, 22, 0)},
      {At(2025, 6, 22, 5, 59, 59, 999999999), At(2025, 6, 22, 0)},
      {At(2025, 6, 22, 6), At(2025, 6, 22, 6)},
      {At(2025, 6, 22, 13, 30), At(2025, 6, 22, 12)},
      {At(2025, 6, 22, 23, 59, 59), At(2025, 6, 22, 18)},
      {At(1969, 12, 31, 23, 0), At(1969, 12, 31, 18)},  // before the epoch
  };
  for (const Case& c : cases) EXPECT_EQ(Show(nearestRun(c.in)), Show(c.want)) << Show(c.in);
}

TEST(RunToFetchTest, ChoosesTheNewestRunPublishedFourHoursAgo) {
  struct Case {
    core::TimePoint now, want;
  };
  const Case cases[] = {
      {At(2025, 6, 22, 3, 59, 59), At(2025, 6, 21, 18)},
      {At(2025, 6, 22, 4, 0, 0), At(2025, 6, 22, 0)},
      {At(2025, 6, 22, 9, 59, 59), At(2025, 6, 22, 0)},
      {At(2025, 6, 22, 10, 0, 0), At(2025, 6, 22, 6)},
      {At(2025, 6, 22, 16, 0, 0), At(2025, 6, 22, 12)},
      {At(2025, 6, 22, 22, 0, 0), At(2025, 6, 22, 18)},
      {At(2025, 1, 1, 2, 0), At(2024, 12, 31, 18)},
      {At(2024, 3, 1, 1, 30), At(2024, 2, 29, 18)},
  };
  core::FakeClock clock;
  for (const Case& c : cases) {
    clock.Set(c.now);
    EXPECT_EQ(Show(RunToFetch(clock)), Show(c.want)) << Show(c.now);
  }
}

TEST(NamesTest, FileNamesAndAddressesOfARun) {
  const std::string base = "https://nomads.ncep.noaa.gov/pub/data/nccf/com/gfs/prod";
  struct Case {
    core::TimePoint run;
    int64_t step;
    std::string name, url;
  };
  const Case cases[] = {
      {At(2025, 6, 22, 12), 6, "gfs.t12z.pgrb2.0p50.f006",
       base + "/gfs.20250622/12/atmos/gfs.t12z.pgrb2.0p50.f006"},
      {At(2025, 6, 22, 0), 0, "gfs.t00z.pgrb2.0p50.f000",
       base + "/gfs.20250622/00/atmos/gfs.t00z.pgrb2.0p50.f000"},
      {At(2024, 2, 29, 18), 48, "gfs.t18z.pgrb2.0p50.f048",
       base + "/gfs.20240229/18/atmos/gfs.t18z.pgrb2.0p50.f048"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileName(c.run, c.step), c.name);
    EXPECT_EQ(ForecastUrl(base, RunDate(c.run), RunHour(c.run), c.step), c.url);
    EXPECT_EQ(ForecastPath("/tmp/grib/", c.run, c.step), "/tmp/grib/" + c.name);
  }
}

TEST(NamesTest, StepsAndLevels) {
  ASSERT_EQ(steps.size(), 17u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], static_cast<int64_t>(3 * i));
  ASSERT_EQ(pressureLevels.size(), 34u);
  EXPECT_EQ(pressureLevels.front(), 1000);
  EXPECT_EQ(pressureLevels[12], 700);
  EXPECT_EQ(pressureLevels[24], 100);
  EXPECT_EQ(pressureLevels.back(), 2);
  for (size_t i = 1; i < pressureLevels.size(); ++i) {
    EXPECT_LT(pressureLevels[i], pressureLevels[i - 1]);
  }
  const std::set<double> levels(pressureLevels.begin(), pressureLevels.end());
  for (double absent : {40.0, 15.0, 1.0}) EXPECT_EQ(levels.count(absent), 0u) << absent;
}

TEST(CubePathTest, NamesTheRunAndReadsBack) {
  const core::TimePoint run = At(2025, 6, 22, 18);
  EXPECT_EQ(CubePath("/tmp/grib", At(2025, 6, 22, 12)), "/tmp/grib/20250622_12.cube");
  for (const char* dir : {"/tmp/grib", "/tmp/grib/", "/tmp//grib/.", "/tmp/x/../grib"}) {
    EXPECT_EQ(CubePath(dir, run), "/tmp/grib/20250622_18.cube") << dir;
  }
  EXPECT_EQ(CubePath("data", run), "data/20250622_18.cube");
  EXPECT_EQ(CubePath("", run), "20250622_18.cube");

  for (const char* name : {"20250622_18.cube", "/tmp/grib/20250622_18.cube", "20250622_18"}) {
    auto back = ParseCubeName(name);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().Text();
    EXPECT_EQ(Show(*back), "2025-06-22T18:00:00.000000000Z");
  }
}

TEST(CubePathTest, RefusesNamesThatAreNoRun) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/d/latest.cube",
       "parsing time \"latest\" as \"20060102_15\": cannot parse \"latest\" as \"2006\""},
      {"20250622-18.cube",
       "parsing time \"20250622-18\" as \"20060102_15\": cannot parse \"-18\" as \"_\""},
      {"20251322_18.cube", "parsing time \"20251322_18\": month out of range"},
      {"20250230_18.cube", "parsing time \"20250230_18\": day out of range"},
      {"20250622_24.cube", "parsing time \"20250622_24\": hour out of range"},
      {"20250622_6.cube",
       "parsing time \"20250622_6\" as \"20060102_15\": cannot parse \"6\" as \"15\""},
      {"20250622_18.cube.part",
       "parsing time \"20250622_18.cube.part\": extra text: \".cube.part\""},
      {"16770921_00.cube", "parsing time \"16770921_00\": time out of range"},
      {"22620412_00.cube", "parsing time \"22620412_00\": time out of range"},
      {"00010101_00.cube", "parsing time \"00010101_00\": time out of range"},
  };
  for (const Case& c : cases) {
    auto got = ParseCubeName(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  EXPECT_TRUE(ParseCubeName("20240229_00.cube").ok());
  EXPECT_TRUE(ParseCubeName("16770921_01.cube").ok());
  EXPECT_TRUE(ParseCubeName("22620411_23.cube").ok());
}

TEST(HorizonTest, AcceptsMultiplesOfThreeHoursFrom48To240) {
  for (int64_t hours : {48, 51, 54, 120, 237, 240}) {
    auto h = Horizon::OfHours(hours);
    ASSERT_TRUE(h.ok()) << hours;
    EXPECT_EQ(h->Hours(), hours);
    EXPECT_EQ(h->StepCount(), hours / 3 + 1);
    const std::vector<int64_t> all = h->Steps();
    ASSERT_EQ(static_cast<int64_t>(all.size()), h->StepCount());
    EXPECT_EQ(all.back(), hours);
  }
  EXPECT_TRUE(Horizon().IsDefault());
  EXPECT_EQ(Horizon().Steps(), std::vector<int64_t>(steps.begin(), steps.end()));
  EXPECT_EQ(Horizon::OfHours(240)->StepCount(), 81);
  for (int64_t hours : {-48, 0, 45, 47, 49, 50, 241, 243, 384}) {
    auto h = Horizon::OfHours(hours);
    ASSERT_FALSE(h.ok()) << hours;
    EXPECT_EQ(h.error().Text(),
              "forecast horizon must be a multiple of 3 hours from 48 to 240, "
              "got " +
                  std::to_string(hours));
  }
}

TEST(HorizonTest, NamesItsFilesAfterItselfUnlessItIsTheDefault) {
  const core::TimePoint run = At(2025, 6, 22, 6);
  const Horizon h54 = *Horizon::OfHours(54);
  const Horizon h240 = *Horizon::OfHours(240);
  EXPECT_EQ(CubePath("/d", run, Horizon()), "/d/20250622_06.cube");
  EXPECT_EQ(HeightsPath("/d", run, Horizon()), "/d/20250622_06.heights");
  EXPECT_EQ(CubePath("/d", run, h54), "/d/20250622_06.h54");
  EXPECT_EQ(HeightsPath("/d", run, h240), "/d/20250622_06.h240.heights");

  // Each horizon reads back its own names only.
  EXPECT_EQ(Show(*ParseCubeName("/d/20250622_06.h54", h54)), "2025-06-22T06:00:00.000000000Z");
  EXPECT_EQ(Show(*ParseCubeName("20250622_06.cube", Horizon())), "2025-06-22T06:00:00.000000000Z");
  for (const auto& [name, horizon] :
       {std::pair{"20250622_06.cube", h54}, std::pair{"20250622_06.h54", h240},
        std::pair{"20250622_06.h54", Horizon()}, std::pair{"20250622_06.h540", h54}}) {
    EXPECT_FALSE(ParseCubeName(name, horizon).ok()) << name << " " << horizon.Hours();
  }
}

}  // namespace
}  // namespace velmora::grib
