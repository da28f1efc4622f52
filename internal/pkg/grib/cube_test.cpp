#include "internal/pkg/grib/cube.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::grib {
namespace {

class CubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cube-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A sparse file of the given length with the given floats written at the given offsets.
  std::string MakeFile(int64_t length, std::initializer_list<std::pair<int64_t, float>> values) {
    const std::string path = dir_ + "/c" + std::to_string(files_++) + ".cube";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, length), 0);
    for (const auto& [offset, v] : values) {
      EXPECT_EQ(pwrite(fd, &v, sizeof v, offset), static_cast<ssize_t>(sizeof v));
    }
    close(fd);
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

TEST(CubeLayout, OffsetsOfTheCorners) {
  EXPECT_EQ(kCubeBytes, 1'201'870'080);
  EXPECT_EQ(CubeOffset(0, 0, 0, 0), 0);
  EXPECT_EQ(CubeOffset(0, 0, 1, 0), 1'039'680);
  EXPECT_EQ(CubeOffset(0, 1, 0, 0), 35'349'120);
  EXPECT_EQ(CubeOffset(1, 0, 0, 0), 600'935'040);
  EXPECT_EQ(CubeOffset(1, 16, 33, 259'919), 1'201'870'076);
}

TEST_F(CubeTest, FullCubeReadsValuesAtTheirOffsets) {
  const std::string path = MakeFile(kCubeBytes, {{CubeOffset(0, 0, 0, 0), 1.5f},
                                                 {CubeOffset(0, 3, 7, 12'345), -7.25f},
                                                 {CubeOffset(1, 16, 33, 259'919), 42.0f}});
  auto c = openCube(path);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->size(), kCubeBytes);

  EXPECT_EQ(*c->Value(0, 0, 0, 0), 1.5f);
  EXPECT_EQ(*c->Value(0, 3, 7, 12'345), -7.25f);
  EXPECT_EQ(*c->Value(0, 3, 7, 12'346), 0.0f);
  EXPECT_EQ(*c->Value(1, 16, 33, 259'919), 42.0f);

  auto g = c->Grid(1, 16, 33);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->count, kGridValues);
  EXPECT_EQ(g->values[259'919], 42.0f);
  EXPECT_FALSE(c->Close());
}

TEST_F(CubeTest, OutOfRangeIndicesAreErrors) {
  auto c = openCube(MakeFile(kCubeBytes, {}));
  ASSERT_TRUE(c);
  const struct {
    int64_t v, t, p, j;
  } cases[] = {{-1, 0, 0, 0}, {2, 0, 0, 0},  {0, -1, 0, 0},      {0, 17, 0, 0},       {0, 0, -1, 0},
               {0, 0, 34, 0}, {0, 0, 0, -1}, {0, 0, 0, 259'920}, {1, 16, 33, 259'920}};
  for (const auto& k : cases) {
    EXPECT_FALSE(c->Value(k.v, k.t, k.p, k.j))
        << "v " << k.v << " t " << k.t << " p " << k.p << " j " << k.j;
  }
  EXPECT_FALSE(c->Grid(0, 17, 0));
}

TEST_F(CubeTest, ShortFileMapsItsLengthAndRefusesReadsBeyond) {
  // Two whole grids, then one complete value and half of the next.
  const int64_t length = 2 * kGridBytes + 4 + 2;
  auto c = openCube(
      MakeFile(length, {{CubeOffset(0, 0, 1, 259'919), 3.0f}, {CubeOffset(0, 0, 2, 0), 9.0f}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->size(), length);
  EXPECT_EQ(*c->Value(0, 0, 1, 259'919), 3.0f);
  EXPECT_EQ(*c->Value(0, 0, 2, 0), 9.0f);

  auto cut = c->Grid(0, 0, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->count, 1);
  auto err = c->Value(0, 0, 2, 1);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("beyond the end"), std::string::npos) << err.error().Text();
  EXPECT_FALSE(c->Grid(0, 0, 3));
  EXPECT_FALSE(c->Value(1, 16, 33, 259'919));
}

TEST_F(CubeTest, FilesThatCannotBeMappedFailToOpen) {
  const std::string empty = MakeFile(0, {});
  auto c = openCube(empty);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find(empty), std::string::npos) << c.error().Text();

  EXPECT_FALSE(openCube(dir_ + "/missing.cube"));
  EXPECT_FALSE(openCube(dir_));
}

TEST_F(CubeTest, CloseEndsReadsAndIsIdempotent) {
  auto c = openCube(MakeFile(kGridBytes, {{0, 2.0f}}));
  ASSERT_TRUE(c);
  cube moved = std::move(*c);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(c->Value(0, 0, 0, 0));
  EXPECT_EQ(*moved.Value(0, 0, 0, 0), 2.0f);

  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(moved.size(), 0);
  auto after = moved.Value(0, 0, 0, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "cube is closed");
  EXPECT_FALSE(moved.Close());
}

TEST_F(CubeTest, RetiredCubeReadsZerosAtTheSameAddresses) {
  auto c = openCube(MakeFile(kGridBytes, {{8, 5.0f}}));
  ASSERT_TRUE(c);
  auto g = c->Grid(0, 0, 0);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->values[2], 5.0f);
  EXPECT_FALSE(c->Retire());
  // A reader that still holds the pointer reads zeros instead of faulting.
  EXPECT_EQ(g->values[2], 0.0f);
  EXPECT_EQ(g->values[kGridValues - 1], 0.0f);
  EXPECT_FALSE(c->Retire());
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Value(0, 0, 0, 2));
}

}  // namespace
}  // namespace velmora::grib
