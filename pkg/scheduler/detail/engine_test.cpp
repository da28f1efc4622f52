#include "pkg/scheduler/detail/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::scheduler::detail {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Records when each run started and ended, and how many ran at once. Each run sleeps for the
// duration that work() gives for its index.
class Recorder {
 public:
  explicit Recorder(std::function<std::chrono::milliseconds(int)> work) : work_(std::move(work)) {}

  std::function<void()> Run() {
    return [this] {
      int index;
      {
        std::lock_guard<std::mutex> lock(mu_);
        index = static_cast<int>(starts_.size());
        starts_.push_back(Steady::now());
        max_active_ = std::max(max_active_, ++active_);
      }
      std::this_thread::sleep_for(work_(index));
      std::lock_guard<std::mutex> lock(mu_);
      ends_.push_back(Steady::now());
      --active_;
      cv_.notify_all();
    };
  }

  // Waits (at most 5 s) until n runs have ended.
  bool WaitEnded(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return ends_.size() >= n; });
  }
  size_t started() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_.size();
  }
  std::vector<Steady::time_point> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<Steady::time_point> ends() {
    std::lock_guard<std::mutex> lock(mu_);
    return ends_;
  }
  int max_active() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_active_;
  }

 private:
  std::function<std::chrono::milliseconds(int)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Steady::time_point> starts_, ends_;
  int active_ = 0, max_active_ = 0;
};

Task MakeTask(Recorder& r, core::Duration interval, bool single, int64_t count) {
  Task t;
  t.run = r.Run();
  t.interval = interval;
  t.single_instance = single;
  t.count = count;
  return t;
}

// Scheduling slack on a loaded machine: a run may start this much after its planned time.
constexpr auto kSlack = 60ms;

TEST(Engine, FirstRunAtStartThenWholeIntervalsAfterItUpToTheCount) {
  // Each run takes most of an interval: a plan that counted from the end of the previous run
  // would drift by 70 ms per run.
  Recorder r([](int) { return 70ms; });
  Engine engine;
  ASSERT_FALSE(engine.Add(MakeTask(r, 100ms, true, 4)));
  std::this_thread::sleep_for(30ms);  // nothing runs before Start
  EXPECT_EQ(r.started(), 0u);

  const Steady::time_point start = Steady::now();
  engine.Start();
  ASSERT_TRUE(r.WaitEnded(4));
  const std::vector<Steady::time_point> starts = r.starts();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_LT(starts[0] - start, kSlack);
  for (int k = 1; k < 4; ++k) {
    const auto offset = starts[k] - start;
    EXPECT_GE(offset, k * 100ms) << k;
    EXPECT_LT(offset, k * 100ms + kSlack) << k;
  }
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(r.started(), 4u) << "the count limit was not kept";
  engine.Stop();
}

// A run that asks for the next one sooner gets it then, and the plan goes on from that run: with
// an interval of an hour, the runs after two failures come at once, and the plan's own next start
// is an hour after the last of them.
TEST(Engine, ARunMayBringTheNextForward) {
  Recorder r([](int) { return 0ms; });
  Engine engine;
  Task t = MakeTask(r, 1h, true, 0);
  std::atomic<int> asked{0};
  t.sooner = [&asked]() -> std::optional<core::Duration> {
    // The first two runs fail and ask again after 10 ms; the third succeeds.
    if (asked.fetch_add(1) < 2) return std::chrono::milliseconds(10);
    return std::nullopt;
  };
  ASSERT_FALSE(engine.Add(std::move(t)));
  engine.Start();
  ASSERT_TRUE(r.WaitEnded(3));
  const std::vector<Steady::time_point> starts = r.starts();
  ASSERT_GE(starts.size(), 3u);
  EXPECT_GE(starts[1] - starts[0], 10ms);
  EXPECT_GE(starts[2] - starts[1], 10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.started(), 3u) << "the plan did not return to its interval";
  engine.Stop();
}

TEST(Engine, SingleInstanceRunsNeverOverlapAndOverdueRunsQueueInOrder) {
  // The first run outlasts two more planned starts (50 and 100 ms); they run back to back as
  // soon as it ends, then the plan resumes at 150 ms.
  Recorder r([](int i) { return i == 0 ? 130ms : 5ms; });
  Engine engine;
  ASSERT_FALSE(engine.Add(MakeTask(r, 50ms, true, 4)));
  const Steady::time_point start = Steady::now();
  engine.Start();
  ASSERT_TRUE(r.WaitEnded(4));
  engine.Stop();

  const std::vector<Steady::time_point> starts = r.starts(), ends = r.ends();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(r.max_active(), 1);
  for (int k = 1; k < 4; ++k) EXPECT_GE(starts[k], ends[k - 1]) << k;
  EXPECT_LT(starts[1] - ends[0], kSlack) << "a queued run waited for its own plan";
  EXPECT_LT(starts[2] - ends[1], kSlack);
  // Measured from before Start(), not from the first run's start: that one comes a thread start
  // after the planned moment, and a loaded machine makes that gap several milliseconds.
  EXPECT_GE(starts[3] - start, 150ms);
}

TEST(Engine, AsyncRunsStartOnPlanAndOverlap) {
  Recorder r([](int) { return 120ms; });
  Engine engine;
  ASSERT_FALSE(engine.Add(MakeTask(r, 50ms, false, 3)));
  engine.Start();
  ASSERT_TRUE(r.WaitEnded(3));
  engine.Stop();

  const std::vector<Steady::time_point> starts = r.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(r.max_active(), 2);
  EXPECT_LT(starts[1] - starts[0], 50ms + kSlack);
  EXPECT_LT(starts[2] - starts[0], 100ms + kSlack);
}

TEST(Engine, StopWaitsForTheRunInProgressAndDropsDueRuns) {
  Recorder r([](int) { return 200ms; });
  Engine engine;
  ASSERT_FALSE(engine.Add(MakeTask(r, 40ms, true, 0)));
  engine.Start();
  while (r.started() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // two more runs are due and queued by now

  engine.Stop();
  EXPECT_FALSE(engine.IsRunning());
  EXPECT_EQ(r.ends().size(), 1u) << "Stop returned before the run ended";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(r.started(), 1u) << "a run started after Stop";
}

TEST(Engine, TaskAddedWhileRunningAndRestartRunAtOnce) {
  Recorder r([](int) { return 1ms; });
  Engine engine;
  engine.Start();
  engine.Start();  // a second Start changes nothing
  EXPECT_TRUE(engine.IsRunning());
  ASSERT_FALSE(engine.Add(MakeTask(r, 1h, true, 0)));
  ASSERT_TRUE(r.WaitEnded(1));

  engine.Stop();
  engine.Stop();
  EXPECT_FALSE(engine.IsRunning());
  engine.Start();
  ASSERT_TRUE(r.WaitEnded(2));
  engine.Stop();
  EXPECT_EQ(r.started(), 2u);
}

TEST(Engine, RefusesTasksThatCouldNeverRun) {
  Engine engine;
  Recorder r([](int) { return 0ms; });
  EXPECT_TRUE(engine.Add(MakeTask(r, 0s, true, 0)));
  EXPECT_TRUE(engine.Add(MakeTask(r, -1h, false, 0)));
  Task no_run;
  no_run.interval = 1s;
  EXPECT_TRUE(engine.Add(std::move(no_run)));
}

}  // namespace
}  // namespace velmora::scheduler::detail
