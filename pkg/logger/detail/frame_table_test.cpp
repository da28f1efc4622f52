#include "pkg/logger/detail/frame_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::logger::detail {
namespace {

// Return addresses as they come: code addresses a few bytes to a few hundred apart.
uintptr_t Address(size_t i) { return 0x55d0'0000'0000 + 0x1000 + i * 37; }

std::string FrameOf(size_t i) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about the chained operator+.
  std::string frame = "f";
  frame += std::to_string(i);
  frame += "\\n\\t/src/x.cpp:";
  frame += std::to_string(i);
  return frame;
}

TEST(FrameTableTest, KeepsTheFirstFrameOfAnAddressAcrossGrowth) {
  FrameTable table;
  EXPECT_EQ(table.Find(Address(0)), nullptr);
  const std::string* first = table.Insert(Address(0), FrameOf(0));
  EXPECT_EQ(table.Insert(Address(0), "another"), first);
  EXPECT_EQ(*first, FrameOf(0));

  // Far past the first slot array: every frame is still found, at the address it had.
  constexpr size_t kMany = 5000;
  std::vector<const std::string*> kept = {first};
  for (size_t i = 1; i < kMany; ++i) kept.push_back(table.Insert(Address(i), FrameOf(i)));
  EXPECT_EQ(table.size(), kMany);
  for (size_t i = 0; i < kMany; ++i) {
    ASSERT_EQ(table.Find(Address(i)), kept[i]) << i;
    ASSERT_EQ(*kept[i], FrameOf(i)) << i;
  }
  EXPECT_EQ(table.Find(Address(kMany)), nullptr);
}

TEST(FrameTableTest, ReadersSeeWholeFramesWhileOneWriterGrowsTheTable) {
  FrameTable table;
  constexpr size_t kFrames = 20000;
  std::atomic<size_t> published{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (published.load(std::memory_order_acquire) < kFrames) {
        const size_t n = published.load(std::memory_order_acquire);
        for (size_t i = n > 64 ? n - 64 : 0; i < n; ++i) {
          const std::string* f = table.Find(Address(i));
          if (f == nullptr || *f != FrameOf(i)) wrong = true;
        }
      }
    });
  }
  for (size_t i = 0; i < kFrames; ++i) {
    table.Insert(Address(i), FrameOf(i));
    published.store(i + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(wrong) << "a reader missed a published frame or saw a torn one";
}

}  // namespace
}  // namespace velmora::logger::detail
