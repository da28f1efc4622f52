#include "internal/pkg/grib/dataset_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "internal/pkg/grib/cube.h"

// Allocation failures on demand: while allowedAllocations is not negative, this thread's
// allocations succeed only until it reaches zero, and then throw as a full heap does.
namespace {
thread_local long allowedAllocations = -1;
}

void* operator new(std::size_t n) {
  if (allowedAllocations == 0) throw std::bad_alloc();
  if (allowedAllocations > 0) --allowedAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::grib {
namespace {

constexpr int64_t kRunA = 1750550400;  // 2025-06-22 00 UTC
constexpr int64_t kRunB = 1750572000;  // 2025-06-22 06 UTC

// A full-length cube file, sparse but for its first grid, all of whose values are `first`.
class OneGridCube {
 public:
  explicit OneGridCube(float first) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "slot-test-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    std::vector<float> grid(kGridValues, first);
    EXPECT_EQ(write(fd, grid.data(), kGridBytes), kGridBytes);
    EXPECT_EQ(ftruncate(fd, kCubeBytes), 0);
    close(fd);
  }
  ~OneGridCube() { std::filesystem::remove(path_); }
  cube open() const {
    auto c = openCube(path_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : cube();
  }

 private:
  std::string path_;
};

float firstValue(const dataset* ds) {
  // Level 0 of step 0 and 1 is the only grid the file holds; any point of it reads `first`.
  auto w = ds->wind(0, 0, 0, core::TimePoint(std::chrono::seconds(ds->runUTC())));
  EXPECT_TRUE(w.ok()) << w.error().Text();
  return w.ok() ? static_cast<float>(w->u) : 0;
}

TEST(DatasetSlotTest, PublishesOnlyWhatItOwnsWhenMemoryRunsOut) {
  const OneGridCube a(1), b(2);
  // However far the install gets before the heap fails, the current dataset is either the old
  // one or the new one, and readable: never one that was freed on the way out.
  bool failed = false;
  bool succeeded = false;
  for (long allowed = 0; allowed < 64 && !succeeded; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    DatasetSlot slot;
    ASSERT_FALSE(slot.install(a.open(), kRunA));
    const dataset* before = slot.current();
    cube next = b.open();
    allowedAllocations = allowed;
    const core::Error err = slot.install(std::move(next), kRunB);
    allowedAllocations = -1;
    if (err) {
      failed = true;
      EXPECT_EQ(err.Text(), "install weather dataset: out of memory");
      EXPECT_EQ(slot.current(), before);
      EXPECT_EQ(firstValue(slot.current()), 1);
    } else {
      succeeded = true;
      EXPECT_EQ(slot.current()->runUTC(), kRunB);
      EXPECT_EQ(firstValue(slot.current()), 2);
      // The replaced dataset stays readable.
      EXPECT_EQ(firstValue(before), 1);
    }
  }
  EXPECT_TRUE(failed && succeeded) << "the allocations allowed never covered an install";
}

TEST(DatasetSlotTest, LeasesHoldTheDatasetOfTheirTime) {
  const OneGridCube a(1), b(2);
  DatasetSlot slot;
  EXPECT_FALSE(slot.lease());
  ASSERT_FALSE(slot.install(a.open(), kRunA));
  const DatasetLease first = slot.lease();
  ASSERT_FALSE(slot.install(b.open(), kRunB));
  const DatasetLease second = slot.lease();
  EXPECT_EQ(first.Run(), core::TimePoint(std::chrono::seconds(kRunA)));
  EXPECT_EQ(second.Run(), core::TimePoint(std::chrono::seconds(kRunB)));
  auto w = first.Extract(0, 0, 0, first.Run());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->u, 1);
  EXPECT_EQ(second.Extract(0, 0, 0, second.Run())->u, 2);
}

}  // namespace
}  // namespace velmora::grib
