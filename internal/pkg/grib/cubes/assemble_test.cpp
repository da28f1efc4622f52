#include "internal/pkg/grib/cubes/assemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/cubes/detail/decode_pool.h"
#include "internal/pkg/grib/cubes/part_file.h"
#include "internal/pkg/grib/decode/grid_scan.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"
#include "tests/support/gribgen.h"

namespace velmora::grib::cubes {
namespace {

namespace fs = std::filesystem;
using support::GribField;
using support::GribPacking;

// 2025-06-22 12:00 UTC.
const core::TimePoint kRun{std::chrono::seconds(1750593600)};

// Where the assembly must put a field: a variable and a level index, or nowhere.
struct Target {
  int variable = -1;
  int level = -1;
};
constexpr Target kSkipped{};

GribField Field(int64_t number, int64_t pascals, uint32_t seed, size_t n = kGridValues) {
  GribField f;
  f.number = number;
  f.surface_value = pascals;
  f.ni = static_cast<int64_t>(n == static_cast<size_t>(kGridValues) ? 720 : n);
  f.nj = n == static_cast<size_t>(kGridValues) ? 361 : 1;
  f.values = support::WindLikeValues(n, seed);
  return f;
}

// The forecast files of one run, written at test time, and the cube a sequential pass over
// them must give, computed from what ecCodes reads back from the files.
class CycleFixture {
 public:
  explicit CycleFixture(std::string dir) : dir_(std::move(dir)) {}

  // One message per field, encoded by ecCodes.
  void Add(int step, const GribField& f, GribPacking packing, Target where) {
    auto bytes = support::EncodeWithEccodes(f, packing);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    files_[step] += *bytes;
    targets_[step].push_back(where);
  }

  // Several fields in one message after one grid section, encoded by g2c.
  void AddMulti(int step, const std::vector<std::pair<GribField, Target>>& fields,
                GribPacking packing) {
    std::vector<GribField> only;
    for (const auto& [f, where] : fields) {
      only.push_back(f);
      targets_[step].push_back(where);
    }
    auto bytes = support::EncodeWithG2c(only, packing);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    files_[step] += *bytes;
  }

  void AddRaw(int step, const std::string& bytes) { files_[step] += bytes; }

  std::string path(int step) const { return ForecastPath(dir_, kRun, steps[step]); }

  // Writes all 17 files (empty where nothing was added) and records the expected grids.
  void Write() {
    for (int t = 0; t < kCubeSteps; ++t) {
      ASSERT_FALSE(support::WriteFileBytes(path(t), files_[t]));
      if (targets_[t].empty()) continue;
      auto decoded = support::DecodeGribFile(path(t));
      ASSERT_TRUE(decoded) << decoded.error().Text();
      ASSERT_EQ(decoded->size(), targets_[t].size()) << path(t);
      for (size_t i = 0; i < decoded->size(); ++i) {
        const Target where = targets_[t][i];
        if (where.variable < 0) continue;
        auto& grid = expected_[{where.variable, t, where.level}];
        grid.resize(kGridValues, 0.0f);
        const auto& values = (*decoded)[i].values;
        for (size_t j = 0; j < values.size(); ++j) grid[j] = static_cast<float>(values[j]);
      }
    }
  }

  // Compares every grid of the cube, or of the given steps, with the expectation: zero where no
  // field goes.
  void Verify(const cube& c, std::vector<int> only_steps = {}) const {
    static const std::vector<float> zeros(kGridValues, 0.0f);
    if (only_steps.empty()) {
      for (int t = 0; t < kCubeSteps; ++t) only_steps.push_back(t);
    }
    for (int v = 0; v < kCubeVariables; ++v) {
      for (int t : only_steps) {
        for (int p = 0; p < kCubeLevels; ++p) {
          auto g = c.Grid(v, t, p);
          ASSERT_TRUE(g) << g.error().Text();
          ASSERT_EQ(g->count, kGridValues);
          auto it = expected_.find({v, t, p});
          const std::vector<float>& want = it == expected_.end() ? zeros : it->second;
          if (std::memcmp(g->values, want.data(), kGridBytes) != 0) {
            for (int64_t j = 0; j < kGridValues; ++j) {
              ASSERT_EQ(g->values[j], want[j])
                  << "variable " << v << " step " << t << " level " << p << " value " << j;
            }
          }
        }
      }
    }
  }

  size_t ExpectedGrids() const { return expected_.size(); }

 private:
  std::string dir_;
  std::string files_[kCubeSteps];
  std::vector<Target> targets_[kCubeSteps];
  std::map<std::tuple<int, int, int>, std::vector<float>> expected_;
};

class AssembleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "assemble-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cube_path_ = CubePath(dir_, kRun);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void ExpectNoCubeFiles() {
    EXPECT_FALSE(fs::exists(cube_path_));
    EXPECT_FALSE(fs::exists(cube_path_ + ".part"));
  }

  std::string dir_;
  std::string cube_path_;
};

TEST_F(AssembleTest, PlacesWindFieldsOfEveryPackingAndSkipsTheRest) {
  CycleFixture cycle(dir_);
  // Step 0: single-field messages with simple packing, levels at both ends and distractors.
  cycle.Add(0, Field(2, 100000, 1), GribPacking::kSimple, {0, 0});
  cycle.Add(0, Field(3, 200, 2), GribPacking::kSimple, {1, 33});
  cycle.Add(0, Field(2, 4000, 3), GribPacking::kSimple, kSkipped);  // 40 hPa is not kept
  cycle.Add(0, Field(2, 3000, 4), GribPacking::kSimple, {0, 27});
  cycle.Add(0, Field(3, 40, 5), GribPacking::kSimple, kSkipped);   // key 0
  cycle.Add(0, Field(3, 100, 6), GribPacking::kSimple, kSkipped);  // key 1
  GribField scaled = Field(2, 1000, 7);  // 1000 "Pa" whatever the scale factor says: 10 hPa
  scaled.surface_scale_factor = 2;
  cycle.Add(0, scaled, GribPacking::kSimple, {0, 29});
  GribField speed = Field(1, 50000, 8);  // wind speed
  cycle.Add(0, speed, GribPacking::kSimple, kSkipped);
  GribField temperature = Field(2, 50000, 9);
  temperature.category = 0;
  cycle.Add(0, temperature, GribPacking::kSimple, kSkipped);
  GribField statistical = Field(2, 50000, 10);
  statistical.pdt = 8;
  cycle.Add(0, statistical, GribPacking::kSimple, kSkipped);
  GribField ensemble = Field(3, 50000, 11);
  ensemble.pdt = 1;
  cycle.Add(0, ensemble, GribPacking::kSimple, kSkipped);
  GribField above_ground = Field(2, 10, 12);
  above_ground.surface_type = 103;
  cycle.Add(0, above_ground, GribPacking::kSimple, kSkipped);

  // Step 1: u and v as two fields of one message, the way GFS files come, with
  // spatial-differencing packing; the level key rounds halves away from zero.
  cycle.AddMulti(1, {{Field(2, 85000, 20), {0, 6}}, {Field(3, 85000, 21), {1, 6}}},
                 GribPacking::kSpatialDifferencing);
  cycle.AddMulti(1, {{Field(2, 97450, 22), {0, 1}}, {Field(3, 97449, 23), kSkipped}},
                 GribPacking::kSpatialDifferencing);
  cycle.AddMulti(1, {{Field(2, 69950, 24), {0, 12}}, {Field(3, 70050, 25), kSkipped}},
                 GribPacking::kSpatialDifferencing);
  cycle.Add(1, Field(3, 25000, 26), GribPacking::kSpatialDifferencing, {1, 21});

  // Step 5: distractors only, so the whole step stays zero.
  cycle.Add(5, temperature, GribPacking::kSimple, kSkipped);

  // Step 8: complex packing from both encoders.
  cycle.AddMulti(8, {{Field(2, 50000, 30), {0, 16}}, {Field(3, 50000, 31), {1, 16}}},
                 GribPacking::kComplex);
  cycle.Add(8, Field(2, 15000, 32), GribPacking::kComplex, {0, 23});

  // Step 16: the last grids of the file, from a simple-packed pair.
  cycle.AddMulti(16, {{Field(2, 200, 40), {0, 33}}, {Field(3, 200, 41), {1, 33}}},
                 GribPacking::kSimple);
  cycle.Write();
  ASSERT_EQ(cycle.ExpectedGrids(), 14u);

  const mode_t old = umask(027);
  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(cube_path_ + ".part"));
  struct stat st {};
  ASSERT_EQ(stat(cube_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kCubeBytes);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto c = openCube(cube_path_);
  ASSERT_TRUE(c) << c.error().Text();
  cycle.Verify(*c);
  // The g2c pair of step 16 really fills the file's last element.
  auto last = c->Grid(1, 16, 33);
  ASSERT_TRUE(last);
  EXPECT_NE(last->values[kGridValues - 1], 0.0f);
}

// The heights file takes the levels' heights and the 10 m winds of every step and the ground of
// the analysis alone, from the same files as the cube, whose winds it does not change.
TEST_F(AssembleTest, TheHeightsFileTakesHeightsTenMetreWindsAndTheAnalysisGround) {
  // Two rows a field: where a field goes is what counts here, and small fields encode fast.
  constexpr size_t kValues = 1440;
  const auto height = [](int64_t pascals, uint32_t seed) {
    GribField f = Field(5, pascals, seed, kValues);
    f.category = 3;
    return f;
  };
  const auto ten_metres = [](int64_t number, uint32_t seed) {
    GribField f = Field(number, 10, seed, kValues);
    f.surface_type = 103;
    return f;
  };
  GribField ground = height(0, 50);
  ground.surface_type = 1;
  GribField ground_later = ground;
  ground_later.values = support::WindLikeValues(kValues, 51);
  GribField two_metres = ten_metres(2, 52);
  two_metres.surface_value = 2;
  struct Placed {
    int step;
    GribField field;
    int64_t offset;  // in the heights file; -1: nowhere
  };
  const std::vector<Placed> fields = {
      {0, height(50000, 1), HeightOffset(0, 16, 0)},
      {0, height(100000, 2), HeightOffset(0, 0, 0)},
      {0, height(4000, 3), -1},  // 40 hPa is no level of the cube
      {0, ten_metres(2, 4), Wind10Offset(0, 0, 0)},
      {0, ten_metres(3, 5), Wind10Offset(1, 0, 0)},
      {0, two_metres, -1},
      {0, ground, GroundOffset(0)},
      {16, height(200, 6), HeightOffset(16, 33, 0)},
      {16, ten_metres(3, 7), Wind10Offset(1, 16, 0)},
      {16, ground_later, -1},  // the ground is the analysis'
  };
  CycleFixture cycle(dir_);
  cycle.Add(0, Field(2, 50000, 60), GribPacking::kSimple, {0, 16});
  for (const Placed& p : fields) cycle.Add(p.step, p.field, GribPacking::kComplex, kSkipped);
  cycle.Write();

  const std::string heights_path = HeightsPath(dir_, kRun);
  core::Error err =
      AssembleCubeAndHeights(core::Background(), dir_, kRun, cube_path_, heights_path, 3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(heights_path + ".part"));
  auto c = openCube(cube_path_);
  ASSERT_TRUE(c) << c.error().Text();
  cycle.Verify(*c);
  auto h = Heights::Open(heights_path);
  ASSERT_TRUE(h) << h.error().Text();

  // What the file must hold, from what ecCodes reads back of each step's file.
  std::map<int64_t, std::vector<double>> want;
  for (int step : {0, 16}) {
    auto decoded = support::DecodeGribFile(cycle.path(step));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    size_t i = step == 0 ? 1 : 0;  // step 0's first message is the cube's wind
    for (const Placed& p : fields) {
      if (p.step != step) continue;
      ASSERT_LT(i, decoded->size());
      if (p.offset >= 0) want[p.offset] = (*decoded)[i].values;
      ++i;
    }
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(h->Level(0, 0));
  size_t nonzero = 0;
  for (int64_t at = 0; at < kHeightsBytes; at += kGridBytes) {
    const auto* grid = reinterpret_cast<const float*>(bytes + at);
    auto it = want.find(at);
    for (int64_t j = 0; j < kGridValues; j += j < 2 * static_cast<int64_t>(kValues) ? 1 : 997) {
      const bool filled = it != want.end() && j < static_cast<int64_t>(kValues);
      const float expected = filled ? static_cast<float>(it->second[j]) : 0.0f;
      ASSERT_EQ(grid[j], expected) << "byte " << at << " value " << j;
    }
    nonzero += it != want.end();
  }
  EXPECT_EQ(nonzero, 7u);

  // Assembled without heights, the cube is the same and no heights file is written.
  ASSERT_TRUE(fs::remove(heights_path));
  const std::string plain = dir_ + "/plain.cube";
  ASSERT_FALSE(AssembleCubeWith(core::Background(), dir_, kRun, plain, 3));
  EXPECT_FALSE(fs::exists(heights_path));
  auto p = openCube(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::memcmp(p->Grid(0, 0, 16)->values, c->Grid(0, 0, 16)->values, kGridBytes), 0);
}

TEST_F(AssembleTest, LaterMessagesForOneGridWinInStreamOrder) {
  CycleFixture cycle(dir_);
  // Many grids per file so that the workers run at once, and for a few grids a chain of
  // full and short messages whose result depends on the order they are applied in.
  for (int step : {0, 7}) {
    for (int level = 0; level < kCubeLevels; level += 2) {
      const int64_t pascals = std::llround(pressureLevels[level] * 100);
      const auto seed = static_cast<uint32_t>(100 * step + level);
      cycle.AddMulti(
          step, {{Field(2, pascals, seed), {0, level}}, {Field(3, pascals, seed + 50), {1, level}}},
          GribPacking::kSpatialDifferencing);
    }
    cycle.Add(step, Field(2, 50000, 1000, 700), GribPacking::kSimple, {0, 16});
    cycle.Add(step, Field(2, 50000, 1001), GribPacking::kComplex, {0, 16});
    cycle.Add(step, Field(2, 50000, 1002, 500), GribPacking::kSimple, {0, 16});
    cycle.Add(step, Field(3, 100000, 1003, 7), GribPacking::kSimple, {1, 0});
    cycle.AddMulti(step, {{Field(3, 100000, 1004), {1, 0}}, {Field(3, 100000, 1005), {1, 0}}},
                   GribPacking::kSimple);
    cycle.Add(step, Field(3, 100000, 1006, 300), GribPacking::kSimple, {1, 0});
    // Short fields of the other packings, after full ones: only their own values may land.
    cycle.Add(step, Field(2, 50000, 1007, 400), GribPacking::kComplex, {0, 16});
    cycle.Add(step, Field(3, 100000, 1008, 200), GribPacking::kSpatialDifferencing, {1, 0});
    cycle.Add(step, Field(2, 25000, 1009, 400), GribPacking::kComplex, {0, 21});  // alone
  }
  cycle.Write();

  for (int workers : {1, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    core::Error err = AssembleCubeWith(core::Background(), dir_, kRun, cube_path_, workers);
    ASSERT_FALSE(err) << err.Text();
    auto c = openCube(cube_path_);
    ASSERT_TRUE(c) << c.error().Text();
    cycle.Verify(*c, {0, 7});
  }
}

TEST_F(AssembleTest, WalkedFilesGiveTheCubeThatEccodesReaderGives) {
  // Most files are walked by their section lengths and only their wind fields reach ecCodes; a
  // file with anything else in it (here a few bytes in front, which ecCodes skips) is read
  // through ecCodes' reader whole. Both must give the same cube, byte for byte.
  std::vector<bool> present(kGridValues);
  for (size_t j = 0; j < present.size(); ++j) present[j] = j % 5 != 0 && (j / 720) % 7 != 3;
  auto masked = [&](int64_t number, int64_t pascals, uint32_t seed, bool before) {
    GribField f = Field(number, pascals, seed);
    f.present = present;
    f.bitmap_defined_before = before;
    return f;
  };
  GribField temperature = Field(0, 50000, 9);
  temperature.category = 0;
  GribField statistical = Field(2, 30000, 10);
  statistical.pdt = 8;

  CycleFixture cycle(dir_);
  for (int step : {0, 3, 16}) {
    const auto seed = static_cast<uint32_t>(100 * step);
    cycle.Add(step, temperature, GribPacking::kSimple, kSkipped);
    cycle.AddMulti(step,
                   {{temperature, kSkipped},
                    {Field(2, 50000, seed + 1), {0, 16}},
                    {Field(3, 50000, seed + 2), {1, 16}}},
                   GribPacking::kSpatialDifferencing);
    cycle.AddMulti(
        step,
        {{masked(2, 85000, seed + 3, false), {0, 6}}, {masked(3, 85000, seed + 4, true), {1, 6}}},
        GribPacking::kComplex);
    if (step == 16) {
      // "Bitmap defined before" with a field without one in between: left to ecCodes' reader.
      cycle.AddMulti(step,
                     {{masked(2, 20000, seed + 5, false), {0, 22}},
                      {Field(3, 20000, seed + 6), {1, 22}},
                      {masked(3, 20000, seed + 7, true), {1, 22}}},
                     GribPacking::kSimple);
    }
    cycle.Add(step, statistical, GribPacking::kSimple, kSkipped);
    cycle.Add(step, masked(2, 100000, seed + 8, false), GribPacking::kSimple, {0, 0});
    cycle.Add(step, Field(3, 200, seed + 9), GribPacking::kComplex, {1, 33});
  }
  cycle.Write();

  ASSERT_FALSE(assembleCube(core::Background(), dir_, kRun, cube_path_));
  auto walked = openCube(cube_path_);
  ASSERT_TRUE(walked) << walked.error().Text();
  cycle.Verify(*walked, {0, 3, 16});

  const std::string other = CubePath(dir_ + "/read", kRun);
  fs::create_directory(dir_ + "/read");
  for (int t : {0, 3, 16}) {
    std::ifstream in(cycle.path(t), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(support::WriteFileBytes(ForecastPath(dir_ + "/read", kRun, steps[t]),
                                         std::string(6, '\n') + bytes));
  }
  for (int t = 0; t < kCubeSteps; ++t) {
    if (t == 0 || t == 3 || t == 16) continue;
    ASSERT_FALSE(support::WriteFileBytes(ForecastPath(dir_ + "/read", kRun, steps[t]), ""));
  }
  ASSERT_FALSE(assembleCube(core::Background(), dir_ + "/read", kRun, other));
  auto read = openCube(other);
  ASSERT_TRUE(read) << read.error().Text();
  for (int v = 0; v < kCubeVariables; ++v) {
    for (int t = 0; t < kCubeSteps; ++t) {
      for (int p = 0; p < kCubeLevels; ++p) {
        auto a = walked->Grid(v, t, p);
        auto b = read->Grid(v, t, p);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(std::memcmp(a->values, b->values, kGridBytes), 0)
            << "variable " << v << " step " << t << " level " << p;
      }
    }
  }
}

TEST_F(AssembleTest, MessageLargerThanAGridFailsNamingFileAndPosition) {
  CycleFixture cycle(dir_);
  cycle.Add(2, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  cycle.Add(2, Field(3, 50000, 2), GribPacking::kSimple, {1, 16});
  GribField wide = Field(2, 30000, 3, 721 * 361);
  wide.ni = 721;
  wide.nj = 361;
  cycle.Add(2, wide, GribPacking::kSimple, kSkipped);
  cycle.Write();

  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(cycle.path(2)), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("message 3 "), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("260281 values"), std::string::npos) << err.Text();
  ExpectNoCubeFiles();
}

TEST_F(AssembleTest, UnusableForecastFilesFailAndLeaveNoCube) {
  auto good = support::EncodeWithEccodes(Field(2, 50000, 1), GribPacking::kSimple);
  ASSERT_TRUE(good) << good.error().Text();
  auto pair = support::EncodeWithG2c({Field(2, 50000, 2), Field(3, 50000, 3)},
                                     GribPacking::kSpatialDifferencing);
  ASSERT_TRUE(pair) << pair.error().Text();

  const struct {
    const char* name;
    std::optional<std::string> step9;  // nullopt: the file is missing
    const char* want_in_error;
  } cases[] = {
      {"missing file", std::nullopt, "open forecast file"},
      {"message cut off", *good + pair->substr(0, pair->size() / 2), "decode forecast file"},
      {"not GRIB at all", std::string(4096, 'x'), "no GRIB message"},
      {"GRIB edition 1 marker", std::string("GRIB\0\0\0\1", 8) + std::string(64, '\0'),
       "decode forecast file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CycleFixture cycle(dir_);
    cycle.AddRaw(0, *good);
    cycle.Write();
    if (k.step9) {
      ASSERT_FALSE(support::WriteFileBytes(cycle.path(9), *k.step9));
    } else {
      fs::remove(cycle.path(9));
    }
    core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(cycle.path(9)), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(k.want_in_error), std::string::npos) << err.Text();
    ExpectNoCubeFiles();
  }
}

TEST_F(AssembleTest, FailedAssemblyKeepsAnEarlierCube) {
  // A previous cube of the cycle stays untouched when a rebuild fails half-way.
  CycleFixture cycle(dir_);
  cycle.Add(0, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  cycle.Write();
  ASSERT_FALSE(assembleCube(core::Background(), dir_, kRun, cube_path_));
  fs::remove(cycle.path(12));
  ASSERT_TRUE(assembleCube(core::Background(), dir_, kRun, cube_path_));
  EXPECT_FALSE(fs::exists(cube_path_ + ".part"));
  auto c = openCube(cube_path_);
  ASSERT_TRUE(c);
  cycle.Verify(*c, {0, 12});
}

TEST_F(AssembleTest, RemnantOfAKilledAssemblyIsTruncated) {
  CycleFixture cycle(dir_);
  cycle.Add(4, Field(3, 70000, 1), GribPacking::kComplex, {1, 12});
  cycle.Write();
  {
    // Garbage where grids of steps 0 and 1 lie, as a killed run might leave behind.
    const int fd = open((cube_path_ + ".part").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string junk(3 * kStepBytes / 2, '\x7f');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    close(fd);
  }
  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_FALSE(err) << err.Text();
  auto c = openCube(cube_path_);
  ASSERT_TRUE(c);
  cycle.Verify(*c, {0, 1, 4});
}

TEST_F(AssembleTest, AMessageOfAnotherCycleIsRefused) {
  CycleFixture cycle(dir_);
  cycle.Add(5, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  GribField stale = Field(3, 50000, 2);
  stale.reference = kRun - std::chrono::hours(24);
  cycle.Add(5, stale, GribPacking::kSimple, kSkipped);
  cycle.Write();
  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "forecast file " + cycle.path(5) +
                            ": message 2 has reference time 2025-06-21T12:00:00Z, not the "
                            "cycle's 2025-06-22T12:00:00Z");
  ExpectNoCubeFiles();

  // A message the cube does not use may come from anywhere.
  CycleFixture other(dir_);
  GribField temperature = Field(2, 50000, 3);
  temperature.category = 0;
  temperature.reference = kRun - std::chrono::hours(6);
  other.Add(5, temperature, GribPacking::kSimple, kSkipped);
  other.Write();
  err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(AssembleTest, AnEndedContextStopsTheAssembly) {
  CycleFixture cycle(dir_);
  cycle.Add(0, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  cycle.Write();
  auto [cancelled, cancel] = core::WithCancel(core::Background());
  cancel();
  auto [expired, release] =
      core::WithDeadline(core::Background(), core::SystemClock().Now() - std::chrono::seconds(1));
  const std::pair<core::Context, core::Error> cases[] = {{cancelled, core::ErrCanceled()},
                                                         {expired, core::ErrDeadlineExceeded()}};
  for (const auto& [ctx, want] : cases) {
    core::Error err = assembleCube(ctx, dir_, kRun, cube_path_);
    EXPECT_EQ(err, want) << err.Text();
    ExpectNoCubeFiles();
  }
  release();
}

TEST_F(AssembleTest, TheDecodingPoolHandsOutNoWorkOnceTheContextEnded) {
  CycleFixture cycle(dir_);
  cycle.Add(0, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  cycle.Write();
  auto grids = decode::ScanForecastFile(cycle.path(0), kRun);
  ASSERT_TRUE(grids.ok()) << grids.error().Text();
  ASSERT_EQ(grids->size(), 1u);
  void* map = mmap(nullptr, kCubeBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  core::Error err;
  {
    detail::DecodePool pool(ctx, {static_cast<unsigned char*>(map), -1}, 2);
    (void)pool.Submit(0, cycle.path(0), std::move(*grids));
    err = pool.Finish();
  }
  EXPECT_EQ(err, core::ErrCanceled());
  const float* grid = static_cast<const float*>(map) + CubeOffset(0, 0, 16, 0) / 4;
  EXPECT_EQ(grid[0], 0.0f) << "a grid was decoded after the context had ended";
  munmap(map, kCubeBytes);
}

TEST_F(AssembleTest, ASecondWriterOfTheSameCubeFailsAndLeavesTheFirstAlone) {
  CycleFixture cycle(dir_);
  cycle.Add(4, Field(3, 70000, 1), GribPacking::kComplex, {1, 12});
  cycle.Write();
  // Another instance, its run past the shared lock, is writing the same cube.
  const std::string part = cube_path_ + ".part";
  const int held = open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(held, "in flight", 9), 9);

  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrPartFileBusy)) << err.Text();
  EXPECT_EQ(err.Text(), "create cube file: lock " + part + ": being written by another writer");
  EXPECT_EQ(fs::file_size(part), 9u) << "the other writer's file was truncated";
  EXPECT_FALSE(fs::exists(cube_path_));

  // Once that writer is gone (a killed one drops its lock with it), its remnant is taken over.
  close(held);
  err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_FALSE(err) << err.Text();
  auto c = openCube(cube_path_);
  ASSERT_TRUE(c);
  cycle.Verify(*c, {4});
}

TEST_F(AssembleTest, UnwritableCubePathFails) {
  CycleFixture cycle(dir_);
  cycle.Write();
  // A directory where the ".part" file should go.
  fs::create_directory(cube_path_ + ".part");
  core::Error err = assembleCube(core::Background(), dir_, kRun, cube_path_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("create cube file"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(cube_path_));
  EXPECT_TRUE(fs::is_directory(cube_path_ + ".part"));

  err = assembleCube(core::Background(), dir_, kRun, dir_ + "/no/such/dir/x.cube");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
}

TEST_F(AssembleTest, FullFileSystemIsAnErrorNotACrash) {
  const std::string mnt = dir_ + "/small";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << core::ErrnoText(errno)
                 << "); the full-disk case is not tested";
  }
  CycleFixture cycle(dir_);
  cycle.Add(0, Field(2, 50000, 1), GribPacking::kSimple, {0, 16});
  cycle.Write();
  const std::string target = mnt + "/20250622_12.cube";
  core::Error err = assembleCube(core::Background(), dir_, kRun, target);
  const bool leftovers = !fs::is_empty(mnt);
  umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(target + ".part"), std::string::npos) << err.Text();
  EXPECT_FALSE(leftovers);
}

}  // namespace
}  // namespace velmora::grib::cubes
