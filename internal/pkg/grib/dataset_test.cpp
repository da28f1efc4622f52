#include "internal/pkg/grib/dataset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/util.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRun = 1750593600;  // 2025-06-22 12:00 UTC
const core::TimePoint kRunTime{std::chrono::seconds(kRun)};

// A full-length cube file of a horizon, sparse except for the grids a test writes.
class SyntheticCube {
 public:
  explicit SyntheticCube(Horizon horizon = {}) : horizon_(horizon) {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-dataset-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = CubePath(dir_.string(), kRunTime, horizon_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, CubeBytes(horizon_.StepCount())), 0);
  }
  ~SyntheticCube() {
    close(fd_);
    if (heights_fd_ >= 0) close(heights_fd_);
    std::filesystem::remove_all(dir_);
  }

  void Grid(int v, int t, int p, const std::function<float(int64_t row, int64_t col)>& f) {
    std::vector<float> values(kGridValues);
    for (int64_t j = 0; j < kGridValues; ++j) values[j] = f(j / kCubeLon, j % kCubeLon);
    ASSERT_EQ(pwrite(fd_, values.data(), kGridBytes, CubeOffset(v, t, p, 0, horizon_.StepCount())),
              kGridBytes);
  }
  void Constant(int v, int t, int p, float value) {
    Grid(v, t, p, [value](int64_t, int64_t) { return value; });
  }

  const std::string& heights_path() const { return heights_path_; }

  std::unique_ptr<dataset> Open() {
    auto c = openCube(path_, horizon_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (heights_fd_ < 0) return std::make_unique<dataset>(std::move(c).value(), kRunTime);
    auto h = Heights::Open(heights_path_, horizon_);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return std::make_unique<dataset>(std::move(c).value(), std::move(h).value(), kRunTime);
  }

  // The heights file beside the cube, made on first use: a value everywhere for the height
  // (gpm) of level p at step t, the 10 m wind component v at step t, and the ground.
  void Height(int t, int p, float gpm) { HeightsGrid(HeightOffset(t, p, 0), gpm); }
  void Wind10(int v, int t, float value) {
    HeightsGrid(Wind10Offset(v, t, 0, horizon_.StepCount()), value);
  }
  void Ground(float gpm) { HeightsGrid(GroundOffset(0, horizon_.StepCount()), gpm); }

 private:
  void HeightsGrid(int64_t offset, float value) {
    if (heights_fd_ < 0) {
      heights_path_ = HeightsPath(dir_.string(), kRunTime, horizon_);
      heights_fd_ = ::open(heights_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      ASSERT_GE(heights_fd_, 0);
      ASSERT_EQ(ftruncate(heights_fd_, HeightsBytes(horizon_.StepCount())), 0);
    }
    const std::vector<float> grid(kGridValues, value);
    ASSERT_EQ(pwrite(heights_fd_, grid.data(), kGridBytes, offset), kGridBytes);
  }

  static inline int counter_ = 0;
  const Horizon horizon_;
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::string heights_path_;
  int heights_fd_ = -1;
};

// The geometric altitude of geopotential height h on the 1976 standard's radius.
double GeometricOf(double h) {
  constexpr double r = 6356766;
  return r * h / (r - h);
}

// The altitude at which the standard atmosphere has pressure pa.
double AltitudeOf(double pa) {
  double lo = -1000, hi = 80000;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (atmosphere::PressureAtAltitude(mid) > pa ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

TEST(AtmosphereTest, MatchesTheStandardTables) {
  // Geometric altitude (m) → pressure (Pa) from the 1976 standard's tables.
  const std::pair<double, double> table[] = {
      {0, 101325},     {1000, 89874.6}, {5000, 54048.3}, {11000, 22699.9},
      {20000, 5529.3}, {32000, 889.06}, {40000, 287.14}, {-500, 107477.8},
  };
  for (auto [z, pa] : table) {
    EXPECT_NEAR(atmosphere::PressureAtAltitude(z), pa, pa * 2e-4) << z;
  }
}

TEST(DatasetTest, BilinearOnTheGridWithWrapAndPoles) {
  SyntheticCube cube;
  // u at level 0 of both steps: row * 1000 + col, so each node tells where it is.
  for (int t : {0, 1}) cube.Grid(0, t, 0, [](int64_t r, int64_t c) { return r * 1000.0f + c; });
  auto ds = cube.Open();
  struct Case {
    const char* name;
    double lat, lon, want;
  };
  const Case cases[] = {
      {"node", 52.5, 13.0, 75 * 1000 + 26},
      {"between columns", 52.5, 13.25, 75 * 1000 + 26.5},
      {"between rows", 52.25, 13.0, 75.5 * 1000 + 26},
      {"cell centre", 52.25, 13.25, 75.5 * 1000 + 26.5},
      {"wrap 359.75 E", 0, 359.75, 180 * 1000 + (719 + 0) / 2.0},
      {"negative longitude", 0, -0.25, 180 * 1000 + (719 + 0) / 2.0},
      {"longitude past 360", 0, 720.5, 180 * 1000 + 1},
      {"north pole", 90, 10, 20},
      {"south pole", -90, 10, 360 * 1000 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ds->WindAt(c.lat, c.lon, 0, kRunTime);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_NEAR(w->u, c.want, 1e-6);
    EXPECT_EQ(w->v, 0);  // no v grid was written
  }
}

TEST(DatasetTest, TimeBetweenStepsAndItsBounds) {
  SyntheticCube cube;
  cube.Constant(1, 0, 0, 10);
  cube.Constant(1, 1, 0, 20);
  cube.Constant(1, 15, 0, 30);
  cube.Constant(1, 16, 0, 50);
  auto ds = cube.Open();
  const std::pair<core::Duration, double> cases[] = {
      {0h, 10}, {90min, 15}, {3h, 20}, {45h, 30}, {47h, 30 + 20 * 2 / 3.0}, {48h, 50}};
  for (auto [after, want] : cases) {
    auto w = ds->WindAt(10, 10, 0, kRunTime + after);
    ASSERT_TRUE(w.ok());
    EXPECT_NEAR(w->v, want, 1e-9) << after.count();
  }
  for (core::Duration off : {core::Duration(-1s), core::Duration(48h + 1s)}) {
    auto w = ds->WindAt(10, 10, 0, kRunTime + off);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), errcodes::ErrTimeOutOfBounds);
  }
  // Steps 2 to 14 hold no winds at all: a time that needs one of them is an error, not a calm;
  // 3 h (step 1 exactly) and 45 h (step 15) read their own step alone.
  for (core::Duration empty : {core::Duration(3h + 1s), core::Duration(6h), core::Duration(24h),
                               core::Duration(45h - 1s)}) {
    auto w = ds->WindAt(10, 10, 0, kRunTime + empty);
    ASSERT_FALSE(w.ok()) << empty.count();
    EXPECT_EQ(w.error(), errcodes::ErrDataProcessing);
  }
}

TEST(DatasetTest, ALongerHorizonReadsItsStepsPastTheDefaultOnes) {
  const Horizon h54 = *Horizon::OfHours(54);
  SyntheticCube cube(h54);
  cube.Constant(1, 16, 0, 50);
  cube.Constant(1, 17, 0, 60);
  cube.Constant(1, 18, 0, 80);
  // The heights file's later parts lie further out in a longer layout.
  for (int t = 16; t <= 18; ++t) cube.Height(t, 0, 3000);
  cube.Wind10(1, 18, 4);
  cube.Ground(1500);
  auto ds = cube.Open();
  ASSERT_TRUE(ds->HasHeights());
  EXPECT_EQ(ds->horizon(), h54);
  const std::pair<core::Duration, double> cases[] = {
      {48h, 50}, {51h, 60}, {52h + 30min, 70}, {54h, 80}};
  for (auto [after, want] : cases) {
    auto w = ds->WindAt(10, 10, 30000, kRunTime + after);
    ASSERT_TRUE(w.ok()) << after.count();
    EXPECT_NEAR(w->v, want, 1e-9) << after.count();
  }
  auto at_ground = ds->WindAt(10, 10, 1500, kRunTime + 54h);
  ASSERT_TRUE(at_ground.ok());
  EXPECT_NEAR(at_ground->v, 4, 1e-9);
  ASSERT_TRUE(ds->GroundAt(10, 10).has_value());
  EXPECT_NEAR(*ds->GroundAt(10, 10), GeometricOf(1500), 1e-6);
  EXPECT_EQ(ds->WindAt(10, 10, 0, kRunTime + 54h + 1s).error(), errcodes::ErrTimeOutOfBounds);

  // Read in the default layout, the file is not whole.
  auto other = Heights::Open(cube.heights_path());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "heights file " + cube.heights_path() + " is 712180800 bytes, " +
                                      "not 637323840: it is not whole");
}

TEST(DatasetTest, AStepWithOneComponentReadsTheOtherAsCalm) {
  SyntheticCube cube;
  cube.Constant(0, 0, 0, 7);  // u only at step 0
  cube.Constant(1, 1, 0, 4);  // v only at step 1
  auto ds = cube.Open();
  auto w = ds->WindAt(10, 10, 0, kRunTime + 90min);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_NEAR(w->u, 3.5, 1e-9);
  EXPECT_NEAR(w->v, 2, 1e-9);
}

TEST(DatasetTest, PointsOutOfBounds) {
  SyntheticCube cube;
  auto ds = cube.Open();
  const double nan = std::nan(""), inf = INFINITY;
  const double points[][3] = {{90.01, 0, 0}, {-90.5, 0, 0}, {nan, 0, 0},
                              {0, inf, 0},   {0, 0, nan},   {0, 0, -inf}};
  for (const auto& p : points) {
    auto w = ds->WindAt(p[0], p[1], p[2], kRunTime);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), ErrPointOutOfBounds);
    EXPECT_EQ(errcodes::AsErrorCode(w.error())->StatusCode, 400);
    EXPECT_EQ(w.error().Text(), "requested point is out of bounds");
  }
}

TEST(DatasetTest, LogPressureBetweenLevelsSkippingEmptyOnes) {
  SyntheticCube cube;
  // 900 and 850 hPa have data, 875 hPa (index 5) is empty as in real files; 500 and 450 hPa too.
  for (int t : {0, 1}) {
    cube.Constant(0, t, 4, 9);    // 900
    cube.Constant(0, t, 6, 5);    // 850
    cube.Constant(0, t, 16, 2);   // 500
    cube.Constant(0, t, 17, 4);   // 450
    cube.Constant(0, t, 0, 100);  // 1000
    cube.Constant(0, t, 33, -7);  // 2
  }
  auto ds = cube.Open();
  auto between = [](double a, double b, double pa, double pb, double p) {
    return a + (b - a) * (std::log(pa) - std::log(p)) / (std::log(pa) - std::log(pb));
  };
  struct Case {
    const char* name;
    double hpa, want;
  };
  const Case cases[] = {
      {"on a level", 500, 2},
      {"between two levels", 475, between(2, 4, 500, 450, 475)},
      {"next to an empty level", 870, between(9, 5, 900, 850, 870)},
      {"on an empty level", 875, between(9, 5, 900, 850, 875)},
      {"below the lowest level", 1050, 100},
      {"above the highest level", 1, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ds->WindAt(0, 0, AltitudeOf(c.hpa * 100), kRunTime);
    ASSERT_TRUE(w.ok());
    EXPECT_NEAR(w->u, c.want, 1e-6);
  }
}

// With the heights file a level's wind is read at the level's own height, not the standard
// atmosphere's: a cold column puts 500 hPa at 5,000 gpm instead of about 5,570.
TEST(DatasetTest, WithHeightsWindsAreReadAtTheLevelsOwnHeights) {
  SyntheticCube cube;
  for (int t : {0, 1}) {
    cube.Constant(0, t, 16, 10);  // 500 hPa
    cube.Constant(0, t, 18, 20);  // 400 hPa; 450 hPa has no wind and is passed over
    cube.Constant(0, t, 33, -7);  // 2 hPa
    cube.Constant(0, t, 6, 4);    // 850 hPa: under the ground
    cube.Constant(0, t, 8, 12);   // 800 hPa: the lowest level above it
    cube.Height(t, 6, 1400);
    cube.Height(t, 8, 1900 + 100 * t);  // the layer thickens by the next step
    cube.Height(t, 16, 5000);
    cube.Height(t, 17, 5500);
    cube.Height(t, 18, 6000);
    cube.Height(t, 33, 42000);
  }
  cube.Wind10(0, 0, 2);
  cube.Wind10(0, 1, 2);
  cube.Ground(1500);
  auto ds = cube.Open();
  ASSERT_TRUE(ds->HasHeights());
  struct Case {
    const char* name;
    double gpm;
    core::Duration after;
    double want;
  };
  const Case cases[] = {
      {"on a level", 5000, 0h, 10},
      {"between two levels, past one without wind", 5500, 0h, 15},
      {"above the top level", 45000, 0h, -7},
      // Half way to the next step: above 800 hPa (1,900 gpm) then, below it (2,000 gpm) at the
      // next.
      {"half way between steps", 1950, 90min,
       ((12 + (10 - 12) * 50 / 3100.0) + (2 + 10 * (1950 - 1510.0) / (2000 - 1510))) / 2},
      {"10 m above the ground", 1510, 0h, 2},
      {"nearer the ground", 1505, 0h, 2},
      {"under the model's ground", 1000, 0h, 2},
      {"between the 10 m wind and the first level", 1700, 0h, 2 + 10 * (1700 - 1510.0) / 390},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ds->WindAt(0, 0, GeometricOf(c.gpm), kRunTime + c.after);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_NEAR(w->u, c.want, 1e-4);
  }
  // The same cube without its heights file reads the standard atmosphere's heights.
  SyntheticCube plain;
  for (int t : {0, 1}) {
    plain.Constant(0, t, 16, 10);
    plain.Constant(0, t, 18, 20);
  }
  auto standard = plain.Open();
  EXPECT_FALSE(standard->HasHeights());
  EXPECT_LT(standard->WindAt(0, 0, GeometricOf(5500), kRunTime)->u, 11);
}

TEST(DatasetTest, WithHeightsButNoGroundOrTenMetreWindTheLowestLevelServesBelow) {
  SyntheticCube cube;
  cube.Constant(0, 0, 8, 12);
  cube.Height(0, 8, 1900);
  auto ds = cube.Open();
  for (double gpm : {0.0, 1000.0, 1899.0, 3000.0}) {
    auto w = ds->WindAt(0, 0, GeometricOf(gpm), kRunTime);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_NEAR(w->u, 12, 1e-9) << gpm;
  }
  // A step without any level of data is still an error, heights or not.
  auto empty = ds->WindAt(0, 0, 1000, kRunTime + 6h);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), errcodes::ErrDataProcessing);
}

TEST(DatasetTest, EveryAltitudeAndLongitudeGivesAFiniteWind) {
  SyntheticCube cube;
  // The lowest and highest levels only, u different across the columns so that a wrong column
  // shows.
  for (int t : {0, 1}) {
    cube.Grid(0, t, 0, [](int64_t, int64_t c) { return static_cast<float>(c % 2 == 0 ? 4 : 6); });
    cube.Constant(0, t, 33, -3);
    cube.Constant(1, t, 0, 1);
    cube.Constant(1, t, 33, 2);
  }
  auto ds = cube.Open();
  struct Case {
    double alt;  // metres
    double u, v;
  };
  // From below any ground to far beyond the atmosphere: the end levels, never a NaN.
  const Case altitudes[] = {
      {-10'000, 4, 1},     {-1'000, 4, 1},     {0, 4, 1},           {45'000, -3, 2},
      {86'000, -3, 2},     {150'000, -3, 2},   {190'000, -3, 2},    {1'000'000, -3, 2},
      {10'000'000, -3, 2}, {-6'356'766, 4, 1}, {-20'000'000, 4, 1},
  };
  for (const Case& c : altitudes) {
    auto w = ds->WindAt(10, 0, c.alt, kRunTime);
    ASSERT_TRUE(w.ok()) << c.alt << ": " << w.error().Text();
    EXPECT_EQ(w->u, c.u) << c.alt;
    EXPECT_EQ(w->v, c.v) << c.alt;
  }
  // Longitudes of any finite size land on a column of the grid: 0 degrees or 180 (column 360),
  // both even columns.
  const double big = std::numeric_limits<double>::max();
  const double longitudes[] = {1e300, -1e300, big, -big, -1e-300, 360.0 * 1e15, -180.0};
  for (double lon : longitudes) {
    auto w = ds->WindAt(10, lon, 0, kRunTime);
    ASSERT_TRUE(w.ok()) << lon << ": " << w.error().Text();
    EXPECT_TRUE(std::isfinite(w->u) && std::isfinite(w->v)) << lon;
  }
  for (double lon : {360.0 * 1e15, -180.0, -1e-300}) {
    EXPECT_EQ(ds->WindAt(10, lon, 0, kRunTime)->u, 4) << lon;
  }
}

TEST(DatasetTest, ValuesThatAreNoNumbersAreAnErrorNotAWind) {
  SyntheticCube cube;
  for (int t : {0, 1}) {
    cube.Constant(0, t, 0, std::nanf(""));
    cube.Constant(1, t, 0, INFINITY);
  }
  auto ds = cube.Open();
  auto w = ds->WindAt(10, 10, 0, kRunTime);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), errcodes::ErrDataProcessing);
}

TEST(DatasetTest, ShortFileIsReadOnlyInsideTheMapping) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-short-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "20250622_12.cube").string();
  {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    std::vector<float> grid(kGridValues, 3.0f);
    ASSERT_EQ(write(fd, grid.data(), kGridBytes), kGridBytes);
    ASSERT_EQ(write(fd, grid.data(), 1000), 1000);  // a second grid cut short
    close(fd);
  }
  auto c = openCube(path);
  ASSERT_TRUE(c.ok());
  dataset ds(std::move(c).value(), kRunTime);
  // Level 0 is whole; level 1 is cut off and every other grid is beyond the end: treated as
  // empty, so level 0 is used everywhere.
  for (double hpa : {1000.0, 975.0, 500.0, 2.0}) {
    auto w = ds.WindAt(45, 45, AltitudeOf(hpa * 100), kRunTime);
    ASSERT_TRUE(w.ok());
    EXPECT_NEAR(w->u, 3.0, 1e-9);
    EXPECT_EQ(w->v, 0);
  }
  EXPECT_FALSE(ds.Close());
  auto after = ds.WindAt(45, 45, 0, kRunTime);  // a late reader sees zeros, never a fault
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->u, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::grib
