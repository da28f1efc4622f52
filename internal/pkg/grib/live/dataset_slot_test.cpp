#include "internal/pkg/grib/live/dataset_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/cube.h"
#include "tests/support/self_memory.h"

// Allocation failures on demand: while allowedAllocations is not negative, this thread's
// allocations succeed only until it reaches zero, and then throw as a full heap does.
namespace {
thread_local long allowedAllocations = -1;
}

// g++ 12 pairs the inlined free below with the ::operator new it replaces and warns of a
// mismatch (-Wmismatched-new-delete); both sides are malloc and free here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (allowedAllocations == 0) throw std::bad_alloc();
  if (allowedAllocations > 0) --allowedAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace velmora::grib::live {
namespace {

constexpr core::TimePoint kRunA{std::chrono::seconds(1750550400)};  // 2025-06-22 00 UTC
constexpr core::TimePoint kRunB{std::chrono::seconds(1750572000)};  // 2025-06-22 06 UTC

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
  cube Open() const {
    auto c = openCube(path_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : cube();
  }

 private:
  std::string path_;
};

float FirstValue(const dataset* ds) {
  // Level 0 of step 0 and 1 is the only grid the file holds; any point of it reads `first`.
  auto w = ds->WindAt(0, 0, 0, ds->Run());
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
    ASSERT_FALSE(slot.Install(a.Open(), kRunA));
    const dataset* before = slot.Current();
    cube next = b.Open();
    allowedAllocations = allowed;
    const core::Error err = slot.Install(std::move(next), kRunB);
    allowedAllocations = -1;
    if (err) {
      failed = true;
      EXPECT_EQ(err.Text(), "install weather dataset: out of memory");
      EXPECT_EQ(slot.Current(), before);
      EXPECT_EQ(FirstValue(slot.Current()), 1);
    } else {
      succeeded = true;
      EXPECT_EQ(slot.Current()->Run(), kRunB);
      EXPECT_EQ(FirstValue(slot.Current()), 2);
      // The replaced dataset stays readable.
      EXPECT_EQ(FirstValue(before), 1);
    }
  }
  EXPECT_TRUE(failed && succeeded) << "the allocations allowed never covered an install";
}

TEST(DatasetSlotTest, LeasesHoldTheDatasetOfTheirTime) {
  const OneGridCube a(1), b(2);
  DatasetSlot slot;
  EXPECT_FALSE(slot.Lease());
  ASSERT_FALSE(slot.Install(a.Open(), kRunA));
  const DatasetLease first = slot.Lease();
  ASSERT_FALSE(slot.Install(b.Open(), kRunB));
  const DatasetLease second = slot.Lease();
  EXPECT_EQ(first.Run(), kRunA);
  EXPECT_EQ(second.Run(), kRunB);
  auto w = first.Extract(0, 0, 0, first.Run());
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->u, 1);
  EXPECT_EQ(second.Extract(0, 0, 0, second.Run())->u, 2);
}

// A full-length cube file whose u wind at the lowest level is `u` at every step, all else zero:
// any read at the ground of any time the cycle covers gives exactly (u, 0).
class GroundWindCube {
 public:
  explicit GroundWindCube(float u) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "slot-test-XXXXXX.cube").string();
    const int fd = mkstemps(tmpl.data(), 5);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    std::vector<float> grid(kGridValues, u);
    for (int64_t t = 0; t < kCubeSteps; ++t) {
      EXPECT_EQ(pwrite(fd, grid.data(), kGridBytes, CubeOffset(0, t, 0, 0)), kGridBytes);
    }
    EXPECT_EQ(ftruncate(fd, kCubeBytes), 0);
    close(fd);
  }
  ~GroundWindCube() { std::filesystem::remove(path_); }
  cube Open() const {
    auto c = openCube(path_);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : cube();
  }
  int64_t Mappings() const { return support::MappingsOf(path_).count; }

 private:
  std::string path_;
};

// The reclaimer works on a thread of its own: wait for what it must do, within a generous bound.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(DatasetSlotTest, WithoutReclaimingEveryDatasetStaysMappedAndReadable) {
  const GroundWindCube a(1), b(2), c(3);
  DatasetSlot slot;
  const DatasetLease first = [&] {
    EXPECT_FALSE(slot.Install(a.Open(), kRunA));
    return slot.Lease();
  }();
  ASSERT_FALSE(slot.Install(b.Open(), kRunB));
  ASSERT_FALSE(slot.Install(c.Open(), kRunB + std::chrono::hours(6)));
  EXPECT_EQ(slot.Held(), 3u);
  EXPECT_EQ(a.Mappings() + b.Mappings() + c.Mappings(), 3);
  EXPECT_EQ(first.Extract(0, 0, 0, first.Run())->u, 1);
  auto now = slot.WindAt(0, 0, 0, kRunB + std::chrono::hours(6));
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ(now->u, 3);
}

TEST(DatasetSlotTest, AReplacedDatasetIsUnmappedOnceItsLastLeaseIsDropped) {
  const GroundWindCube a(1), b(2), c(3);
  DatasetSlot slot(DatasetSlot::Reclaim::kWhenUnread);
  EXPECT_EQ(slot.WindAt(0, 0, 0, core::TimePoint{}).error(), errcodes::ErrNoGribDataset);
  EXPECT_FALSE(slot.Lease());
  EXPECT_EQ(slot.CurrentRun(), std::nullopt);

  ASSERT_FALSE(slot.Install(a.Open(), kRunA));
  DatasetLease held = slot.Lease();
  ASSERT_FALSE(slot.Install(b.Open(), kRunB));
  ASSERT_FALSE(slot.Install(c.Open(), kRunB + std::chrono::hours(6)));
  EXPECT_EQ(slot.CurrentRun(), kRunB + std::chrono::hours(6));
  // b was never leased: it goes; a is leased: it stays, mapped and readable.
  ASSERT_TRUE(Eventually([&] { return b.Mappings() == 0 && slot.Held() == 2; }));
  EXPECT_EQ(a.Mappings(), 1);
  auto w = held.Extract(0, 0, 0, held.Run() + std::chrono::hours(30));
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->u, 1);

  // Moved to another thread and dropped there (its count is on the taking thread's counter).
  std::thread([lease = std::move(held)]() mutable { DatasetLease gone = std::move(lease); }).join();
  ASSERT_TRUE(Eventually([&] { return a.Mappings() == 0 && slot.Held() == 1; }));
  EXPECT_EQ(c.Mappings(), 1);
  EXPECT_EQ(slot.WindAt(0, 0, 0, kRunB + std::chrono::hours(6))->u, 3);
}

TEST(DatasetSlotTest, ReadersOnManyThreadsNeverSeeAFreedDataset) {
  // Three files, installed in turn as cycles six hours apart: cycle k reads u = 1 + k % 3.
  const GroundWindCube files[] = {GroundWindCube(1), GroundWindCube(2), GroundWindCube(3)};
  constexpr int kCycles = 40;
  const auto run_of = [](int k) { return kRunA + std::chrono::hours(6) * k; };
  DatasetSlot slot(DatasetSlot::Reclaim::kWhenUnread);
  ASSERT_FALSE(slot.Install(files[0].Open(), run_of(0)));
  std::atomic<core::TimePoint> published{run_of(0)};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int> wrong{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        if (r % 2 == 0) {
          // 47 hours after the newest cycle published: inside the current cycle however many
          // installs (up to seven) overtake this read.
          const core::TimePoint t = published.load() + std::chrono::hours(47);
          auto w = slot.WindAt(10, 20, 0, t);
          if (!w.ok() || w->v != 0 || (w->u != 1 && w->u != 2 && w->u != 3)) ++wrong;
        } else {
          const DatasetLease lease = slot.Lease();
          const double want =
              1 + static_cast<double>((lease.Run() - kRunA) / std::chrono::hours(6) % 3);
          for (int i = 0; i < 16; ++i) {
            auto w = lease.Extract(-30, 7.0 * i, 0, lease.Run() + std::chrono::hours(3 * i));
            if (!w.ok() || w->u != want || w->v != 0) ++wrong;
          }
        }
        ++reads;
      }
    });
  }
  for (int k = 1; k < kCycles; ++k) {
    const int64_t before = reads.load();
    while (reads.load() < before + 200) std::this_thread::yield();
    ASSERT_FALSE(slot.Install(files[k % 3].Open(), run_of(k)));
    published.store(run_of(k));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(Eventually([&] { return slot.Held() == 1; }));
  int64_t mapped = 0;
  for (const auto& f : files) mapped += f.Mappings();
  EXPECT_EQ(mapped, 1);
}

}  // namespace
}  // namespace velmora::grib::live
