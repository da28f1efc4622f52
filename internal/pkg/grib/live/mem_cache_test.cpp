#include "internal/pkg/grib/live/mem_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::grib::live {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

const TimePoint kT0{std::chrono::seconds(1750604400)};

std::shared_ptr<const std::string> Value(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// What an entry of key and a value of n bytes costs against the bound.
size_t Cost(std::string_view key, size_t n) { return key.size() + n + memCache::kEntryOverhead; }

TEST(MemCache, KeepsSharedValuesAndReplacesThemByKey) {
  memCache c(1h);
  EXPECT_EQ(c.Get("a", kT0), nullptr);
  auto v = Value("first");
  c.Set("a", v, kT0);
  EXPECT_EQ(c.Get("a", kT0), v);  // the very value, not a copy
  EXPECT_EQ(c.Get("b", kT0), nullptr);
  c.Set("a", Value("second"), kT0);
  ASSERT_NE(c.Get("a", kT0), nullptr);
  EXPECT_EQ(*c.Get("a", kT0), "second");
  EXPECT_EQ(c.bytes(), Cost("a", 6));
}

TEST(MemCache, EntriesLiveForTheLifetimeFromWhenTheyWereStored) {
  struct Case {
    std::string name;
    core::Duration ttl;
    core::Duration age;
    bool kept;
  };
  const Case cases[] = {
      {"young", 1h, 59min, true},
      {"a nanosecond short of the lifetime", 1h, 1h - 1ns, true},
      {"exactly the lifetime", 1h, 1h, false},
      {"older", 1h, 2h, false},
      {"lifetime zero keeps nothing", 0s, 0s, false},
      {"a negative lifetime keeps nothing", -1h, 0s, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    memCache c(tc.ttl);
    c.Set("k", Value("v"), kT0);
    EXPECT_EQ(c.Get("k", kT0 + tc.age) != nullptr, tc.kept);
    // An expired entry is dropped when it is found, and one never kept costs nothing.
    if (!tc.kept) {
      EXPECT_EQ(c.bytes(), 0u);
    }
  }
  // Reading an entry does not make it live longer.
  memCache c(1h);
  c.Set("k", Value("v"), kT0);
  ASSERT_NE(c.Get("k", kT0 + 50min), nullptr);
  EXPECT_EQ(c.Get("k", kT0 + 1h), nullptr);
}

TEST(MemCache, TheBoundDropsTheLeastRecentlyUsedFirst) {
  // One shard, room for exactly three entries of 100-byte values under one-letter keys.
  memCache c(1h, 3 * Cost("a", 100), 1);
  const std::string hundred(100, 'x');
  c.Set("a", Value(hundred), kT0);
  c.Set("b", Value(hundred), kT0);
  c.Set("c", Value(hundred), kT0);
  EXPECT_EQ(c.bytes(), 3 * Cost("a", 100));
  ASSERT_NE(c.Get("a", kT0), nullptr);  // a is now the most recently used, b the least

  c.Set("d", Value(hundred), kT0);
  EXPECT_EQ(c.Get("b", kT0), nullptr);
  EXPECT_NE(c.Get("a", kT0), nullptr);
  EXPECT_NE(c.Get("c", kT0), nullptr);
  EXPECT_NE(c.Get("d", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 3 * Cost("a", 100));

  // The reads above left the order d, c, a (most recent first). Replacing d by a value that takes
  // the room of two entries makes room in the same order: a goes, c stays.
  c.Set("d", Value(std::string(100 + Cost("a", 100), 'y')), kT0);
  EXPECT_EQ(c.Get("a", kT0), nullptr);
  EXPECT_NE(c.Get("c", kT0), nullptr);
  EXPECT_NE(c.Get("d", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 3 * Cost("a", 100));

  // A value larger than the whole share is not kept, and pushes nothing out.
  c.Set("huge", Value(std::string(4 * Cost("a", 100), 'z')), kT0);
  EXPECT_EQ(c.Get("huge", kT0), nullptr);
  EXPECT_NE(c.Get("d", kT0), nullptr);
}

TEST(MemCache, TheBoundHoldsOverEveryShard) {
  const size_t bound = 64 * 1024;
  memCache c(1h, bound);
  const std::string kb(1000, 'v');
  for (int i = 0; i < 1000; ++i) c.Set("key-" + std::to_string(i), Value(kb), kT0);
  EXPECT_LE(c.bytes(), bound);
  // The newest entries are there: each shard dropped its oldest.
  EXPECT_NE(c.Get("key-999", kT0), nullptr);
  EXPECT_EQ(c.Get("key-0", kT0), nullptr);
}

TEST(MemCache, ARetiredCacheHoldsAndKeepsNothing) {
  memCache c(1h);
  c.Set("a", Value("v"), kT0);
  c.Retire();
  EXPECT_EQ(c.Get("a", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 0u);
  c.Set("b", Value("v"), kT0);
  EXPECT_EQ(c.Get("b", kT0), nullptr);
}

TEST(MemCacheSlot, ReplacingStartsAnEmptyCacheAndRetiresTheOldOne) {
  MemCacheSlot slot(1h);
  memCache& before = slot.Current();
  before.Set("a", Value("v"), kT0);
  slot.Replace();
  memCache& after = slot.Current();
  EXPECT_NE(&before, &after);
  EXPECT_EQ(after.Get("a", kT0), nullptr);
  EXPECT_EQ(after.ttl(), 1h);
  // A reader still holding the old cache reads nothing from it and stores nothing into it.
  EXPECT_EQ(before.Get("a", kT0), nullptr);
  before.Set("late", Value("v"), kT0);
  EXPECT_EQ(before.bytes(), 0u);
}

// Many threads reading and storing overlapping keys under a tight bound, while the slot is
// replaced: every value found is the one stored for its key, and the bound holds. Run under the
// sanitizers, this is also the test of the locking.
TEST(MemCacheSlot, ConcurrentReadsStoresAndReplacements) {
  const size_t bound = 32 * Cost("key-00", 64);
  MemCacheSlot slot(1h, bound);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int64_t> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key = "key-" + std::to_string((i * 7 + t) % 64);
        memCache& c = slot.Current();
        if (auto v = c.Get(key, kT0)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (v->substr(0, key.size()) != key) wrong.fetch_add(1);
        } else {
          c.Set(key, Value(key + std::string(64 - key.size(), '.')), kT0);
        }
      }
    });
  }
  std::thread replacer([&] {
    while (!stop.load()) {
      slot.Replace();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& th : threads) th.join();
  stop.store(true);
  replacer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(slot.Current().bytes(), bound);
}

}  // namespace
}  // namespace velmora::grib::live
