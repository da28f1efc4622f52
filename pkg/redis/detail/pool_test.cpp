#include "pkg/redis/detail/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/redis/redis.h"

namespace velmora::redis::detail {
namespace {

using namespace std::chrono_literals;

// Options under which no command could run are refused when the pool is made, before anything
// is dialled; every other combination makes a pool. The address is never reached: making a pool
// dials nothing.
TEST(PoolTest, NewRefusesOptionsUnderWhichNoCommandCouldRun) {
  struct Case {
    const char* name;
    int64_t max_open;
    size_t max_idle;
    core::Duration command_timeout;
    std::string want;  // the refusal's text; empty when the pool is made
  };
  const Case cases[] = {
      {"defaults", PoolOptions{}.max_open, PoolOptions{}.max_idle, PoolOptions{}.command_timeout,
       ""},
      {"one connection, no idle one, one nanosecond", 1, 0, 1ns, ""},
      {"more idle than open", 1, 10, 5s, ""},
      {"no connection", 0, 10, 5s, "redis: a pool needs at least one connection"},
      {"negative connections", -1, 10, 5s, "redis: a pool needs at least one connection"},
      {"zero time limit", 10, 10, 0s, "redis: command time limit must be positive"},
      {"negative time limit", 10, 10, -1s, "redis: command time limit must be positive"},
      {"both wrong", 0, 10, 0s, "redis: a pool needs at least one connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<std::shared_ptr<Pool>> pool = Pool::New(
        Config{"127.0.0.1", 1, "", 0}, PoolOptions{c.max_open, c.max_idle, c.command_timeout});
    if (c.want.empty()) {
      ASSERT_TRUE(pool.ok()) << pool.error().Text();
      ASSERT_NE(*pool, nullptr);
      EXPECT_FALSE((*pool)->Close());
      EXPECT_EQ((*pool)->Close(), ErrClosed());
    } else {
      ASSERT_FALSE(pool.ok());
      EXPECT_EQ(pool.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace velmora::redis::detail
