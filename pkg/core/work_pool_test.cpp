#include "pkg/core/work_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::core {
namespace {

// Every item of every loop runs exactly once, whatever the pool's size and however many callers
// bring loops at once, and a loop has finished all its items when ForEach returns.
TEST(WorkPoolTest, RunsEveryItemOnceForConcurrentCallers) {
  for (const int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads, 0);
    constexpr int kCallers = 6;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> runs(kCallers);
    std::atomic<int> wrong{0};
    for (int c = 0; c < kCallers; ++c) {
      const size_t n = c == 0 ? 1 : static_cast<size_t>(c) * 517;
      runs[c] = std::vector<std::atomic<int>>(n);
      callers.emplace_back([&, c, n] {
        for (int round = 0; round < 20; ++round) {
          pool.ForEach(n, [&](size_t i) { runs[c][i].fetch_add(1); });
          for (size_t i = 0; i < n; ++i) {
            if (runs[c][i].load() != round + 1) wrong.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    pool.ForEach(0, [&](size_t) { wrong.fetch_add(1); });
    EXPECT_EQ(wrong.load(), 0);
  }
}

// The pool's threads do take items, at the nice value asked for, and the caller's own thread
// keeps its priority.
TEST(WorkPoolTest, PoolThreadsTakeItemsAtTheirOwnPriority) {
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  WorkPool pool(2, 5);
  std::atomic<int> elsewhere{0}, niced{0};
  const auto caller = std::this_thread::get_id();
  // The caller's items wait until a pool thread has taken one, so the pool's threads are sure to.
  pool.ForEach(64, [&](size_t) {
    if (std::this_thread::get_id() == caller) {
      while (elsewhere.load() == 0) std::this_thread::yield();
      return;
    }
    elsewhere.fetch_add(1);
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (getpriority(PRIO_PROCESS, tid) == std::min(19, own + 5)) niced.fetch_add(1);
  });
  EXPECT_GT(elsewhere.load(), 0);
  EXPECT_EQ(niced.load(), elsewhere.load());
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), own);
}

}  // namespace
}  // namespace velmora::core
