#include "pkg/core/system.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace velmora::core {
namespace {

TEST(ErrnoText, LowerCasesTheSystemTextAndKeepsAcronyms) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(OSError("open /x", EACCES).Text(), "open /x: permission denied");
  // An unknown value still gives a text rather than an empty string.
  EXPECT_FALSE(ErrnoText(99999).empty());
}

TEST(ErrnoText, GivesEachThreadItsOwnText) {
  // Two threads asking for different texts at once must each get their own: the shared buffer of
  // std::strerror would mix them up.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const int err = t % 2 == 0 ? ENOENT : 12345 + t;
      const std::string want = ErrnoText(err);
      for (int i = 0; i < 2000; ++i) {
        if (ErrnoText(err) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace velmora::core
