#include "internal/pkg/grib/mem_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grib/grib.h"
#include "internal/pkg/grib/util.h"
#include "pkg/redis/redis.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

const TimePoint kT0{std::chrono::seconds(1750604400)};

std::shared_ptr<const std::string> value(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// What an entry of key and a value of n bytes costs against the bound.
size_t cost(std::string_view key, size_t n) { return key.size() + n + memCache::kEntryOverhead; }

TEST(MemCache, KeepsSharedValuesAndReplacesThemByKey) {
  memCache c(1h);
  EXPECT_EQ(c.get("a", kT0), nullptr);
  auto v = value("first");
  c.set("a", v, kT0);
  EXPECT_EQ(c.get("a", kT0), v);  // the very value, not a copy
  EXPECT_EQ(c.get("b", kT0), nullptr);
  c.set("a", value("second"), kT0);
  ASSERT_NE(c.get("a", kT0), nullptr);
  EXPECT_EQ(*c.get("a", kT0), "second");
  EXPECT_EQ(c.bytes(), cost("a", 6));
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
    c.set("k", value("v"), kT0);
    EXPECT_EQ(c.get("k", kT0 + tc.age) != nullptr, tc.kept);
    // An expired entry is dropped when it is found, and one never kept costs nothing.
    if (!tc.kept) {
      EXPECT_EQ(c.bytes(), 0u);
    }
  }
  // Reading an entry does not make it live longer.
  memCache c(1h);
  c.set("k", value("v"), kT0);
  ASSERT_NE(c.get("k", kT0 + 50min), nullptr);
  EXPECT_EQ(c.get("k", kT0 + 1h), nullptr);
}

TEST(MemCache, TheBoundDropsTheLeastRecentlyUsedFirst) {
  // One shard, room for exactly three entries of 100-byte values under one-letter keys.
  memCache c(1h, 3 * cost("a", 100), 1);
  const std::string hundred(100, 'x');
  c.set("a", value(hundred), kT0);
  c.set("b", value(hundred), kT0);
  c.set("c", value(hundred), kT0);
  EXPECT_EQ(c.bytes(), 3 * cost("a", 100));
  ASSERT_NE(c.get("a", kT0), nullptr);  // a is now the most recently used, b the least

  c.set("d", value(hundred), kT0);
  EXPECT_EQ(c.get("b", kT0), nullptr);
  EXPECT_NE(c.get("a", kT0), nullptr);
  EXPECT_NE(c.get("c", kT0), nullptr);
  EXPECT_NE(c.get("d", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 3 * cost("a", 100));

  // The reads above left the order d, c, a (most recent first). Replacing d by a value that takes
  // the room of two entries makes room in the same order: a goes, c stays.
  c.set("d", value(std::string(100 + cost("a", 100), 'y')), kT0);
  EXPECT_EQ(c.get("a", kT0), nullptr);
  EXPECT_NE(c.get("c", kT0), nullptr);
  EXPECT_NE(c.get("d", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 3 * cost("a", 100));

  // A value larger than the whole share is not kept, and pushes nothing out.
  c.set("huge", value(std::string(4 * cost("a", 100), 'z')), kT0);
  EXPECT_EQ(c.get("huge", kT0), nullptr);
  EXPECT_NE(c.get("d", kT0), nullptr);
}

TEST(MemCache, TheBoundHoldsOverEveryShard) {
  const size_t bound = 64 * 1024;
  memCache c(1h, bound);
  const std::string kb(1000, 'v');
  for (int i = 0; i < 1000; ++i) c.set("key-" + std::to_string(i), value(kb), kT0);
  EXPECT_LE(c.bytes(), bound);
  // The newest entries are there: each shard dropped its oldest.
  EXPECT_NE(c.get("key-999", kT0), nullptr);
  EXPECT_EQ(c.get("key-0", kT0), nullptr);
}

TEST(MemCache, ARetiredCacheHoldsAndKeepsNothing) {
  memCache c(1h);
  c.set("a", value("v"), kT0);
  c.retire();
  EXPECT_EQ(c.get("a", kT0), nullptr);
  EXPECT_EQ(c.bytes(), 0u);
  c.set("b", value("v"), kT0);
  EXPECT_EQ(c.get("b", kT0), nullptr);
}

TEST(MemCacheSlot, ReplacingStartsAnEmptyCacheAndRetiresTheOldOne) {
  memCacheSlot slot(1h);
  memCache& before = slot.current();
  before.set("a", value("v"), kT0);
  slot.replace();
  memCache& after = slot.current();
  EXPECT_NE(&before, &after);
  EXPECT_EQ(after.get("a", kT0), nullptr);
  EXPECT_EQ(after.ttl(), 1h);
  // A reader still holding the old cache reads nothing from it and stores nothing into it.
  EXPECT_EQ(before.get("a", kT0), nullptr);
  before.set("late", value("v"), kT0);
  EXPECT_EQ(before.bytes(), 0u);
}

// Many threads reading and storing overlapping keys under a tight bound, while the slot is
// replaced: every value found is the one stored for its key, and the bound holds. Run under the
// sanitizers, this is also the test of the locking.
TEST(MemCacheSlot, ConcurrentReadsStoresAndReplacements) {
  const size_t bound = 32 * cost("key-00", 64);
  memCacheSlot slot(1h, bound);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int64_t> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key = "key-" + std::to_string((i * 7 + t) % 64);
        memCache& c = slot.current();
        if (auto v = c.get(key, kT0)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (v->substr(0, key.size()) != key) wrong.fetch_add(1);
        } else {
          c.set(key, value(key + std::string(64 - key.size(), '.')), kT0);
        }
      }
    });
  }
  std::thread replacer([&] {
    while (!stop.load()) {
      slot.replace();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& th : threads) th.join();
  stop.store(true);
  replacer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(slot.current().bytes(), bound);
}

// The dataset service's own cache: reached through CacheGet and CacheSet, timed by the service's
// clock, emptied when an update installs a dataset.
class ServiceCacheTest : public ::testing::Test {
 protected:
  // 2025-06-22 15:00 UTC: the run to fetch is 06 UTC; a 00 UTC cube is adopted at start and is
  // stale with a dataset lifetime of 10 hours.
  const TimePoint kNow{std::chrono::seconds(1750604400)};
  const TimePoint kRun00{std::chrono::seconds(1750550400)};
  const TimePoint kRun06{std::chrono::seconds(1750572000)};

  class Redis final : public RedisIface {
   public:
    explicit Redis(redis::Client& c) : c_(c) {}
    core::Result<std::string> Get(std::string_view key) override { return c_.Get(key); }
    core::Result<ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                   core::Duration ttl) override {
      auto release = c_.Lock(ctx, key, ttl);
      if (!release.ok()) return release.error();
      return ReleaseFunc(std::move(release).value());
    }
    core::Error Set(std::string_view key, std::string_view v, core::Duration ttl) override {
      return c_.Set(key, v, ttl);
    }

   private:
    redis::Client& c_;
  };

  void SetUp() override {
    server_ = support::RedisServer::Start();
    ASSERT_NE(server_, nullptr);
    auto client = redis::Client::New(redis::Config{server_->host(), server_->port(), "", 0});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(client).value();
    // Cubes that another instance built: opened as they are, nothing is downloaded.
    touch(cubePath(dir_.path(), kRun00));
    touch(cubePath(dir_.path(), kRun06));
  }

  void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, kGridBytes), 0);
    const auto ns = (kNow - 1h).time_since_epoch().count();
    const timespec times[2] = {{ns / 1000000000, 0}, {ns / 1000000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    ::close(fd);
  }

  std::unique_ptr<Service> make(core::Duration cache_ttl) {
    ServiceConfig cfg;
    cfg.Dir = dir_.path();
    cfg.TTL = 10h;
    cfg.CacheTTL = cache_ttl;
    cfg.Redis = std::make_shared<Redis>(*client_);
    cfg.Parallel = 1;
    cfg.DatasetURL = boost::urls::url("http://127.0.0.1:9/");
    cfg.Clock = &clock_;
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  core::FakeClock clock_{kNow};
  std::unique_ptr<support::RedisServer> server_;
  std::unique_ptr<redis::Client> client_;
  support::TempDir dir_{"velmora-cache"};
};

TEST_F(ServiceCacheTest, EntriesLiveByTheServiceClockAndGoWithTheirDataset) {
  auto s = make(1h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Lease().Run(), kRun00);
  s->CacheSet("answer", value("of 00 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 00 UTC");
  clock_.Advance(1h);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  clock_.Set(kNow);

  s->CacheSet("answer", value("of 00 UTC"));
  ASSERT_FALSE(s->Update(core::Background()));
  ASSERT_EQ(s->Lease().Run(), kRun06);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  s->CacheSet("answer", value("of 06 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 06 UTC");
}

TEST_F(ServiceCacheTest, ALifetimeOfZeroKeepsNothing) {
  auto s = make(0s);
  ASSERT_NE(s, nullptr);
  s->CacheSet("answer", value("v"));
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
}

}  // namespace
}  // namespace velmora::grib
