#include "pkg/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace velmora::scheduler {
namespace {

using namespace std::chrono_literals;
using support::JsonValue;
using support::LogCapture;
constexpr auto kFieldKeys = &LogCapture::FieldKeys;

class FakeJob : public Job {
 public:
  FakeJob(core::Duration interval, core::Duration timeout, int64_t count = 0, bool async = false)
      : interval_(interval), timeout_(timeout), count_(count), async_(async) {}

  std::function<core::Error(const core::Context&)> execute = [](const core::Context&) {
    return core::Error();
  };
  std::atomic<int> runs{0};

  core::Error Execute(const core::Context& ctx) override {
    ++runs;
    return execute(ctx);
  }
  bool GetAsync() const override { return async_; }
  int64_t GetCount() const override { return count_; }
  core::Duration GetInterval() const override { return interval_; }
  core::Duration GetTimeout() const override { return timeout_; }

 private:
  core::Duration interval_, timeout_;
  int64_t count_;
  bool async_;
};

void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(Scheduler, AddJobChecksTimeoutThenIntervalAndLogsTheRegisteredJob) {
  struct Case {
    std::string name;
    core::Duration interval, timeout;
    core::Error want;
  };
  const Case cases[] = {
      {"defaults", 6h, 45min, {}},
      {"timeout equal to the interval", 6h, 6h, {}},
      {"timeout above the interval", 6h, 7h, ErrTimeoutTooLong()},
      {"negative interval, default timeout", -1h, 45min, ErrTimeoutTooLong()},
      {"zero interval and timeout", 0s, 0s, ErrInvalidJob()},
      {"negative interval and lower timeout", -1h, -2h, ErrInvalidJob()},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Scheduler scheduler(log.logger());
    EXPECT_EQ(scheduler.AddJob(std::make_shared<FakeJob>(c.interval, c.timeout)), c.want) << c.name;
    EXPECT_EQ(log.WithMessage("job added to scheduler").size(), c.want ? 0u : 1u) << c.name;
  }

  LogCapture log;
  Scheduler scheduler(log.logger());
  EXPECT_EQ(scheduler.AddJob(nullptr), ErrInvalidJob());
  ASSERT_FALSE(scheduler.AddJob(std::make_shared<FakeJob>(6h, 45min)));
  const std::vector<JsonValue> added = log.WithMessage("job added to scheduler");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].StringAt("level"), "info");
  EXPECT_EQ(kFieldKeys(added[0]),
            (std::vector<std::string>{"interval", "timeout", "count", "async"}));
  EXPECT_EQ(added[0].Find("interval")->Text(), "21600");
  EXPECT_EQ(added[0].Find("timeout")->Text(), "2700");
  EXPECT_EQ(added[0].Find("count")->Text(), "0");
  EXPECT_TRUE(added[0].Find("async")->IsBool());
  EXPECT_FALSE(added[0].Find("async")->AsBool());
}

TEST(Scheduler, RunGetsADeadlineOfItsStartPlusTheTimeoutAndItsOutcomeIsLogged) {
  LogCapture log;
  core::FakeClock clock(core::TimePoint(std::chrono::seconds(1'700'000'000)));
  Scheduler scheduler(log.logger(), clock);

  auto ok = std::make_shared<FakeJob>(1h, 30min, 1);
  std::optional<core::TimePoint> deadline;
  ok->execute = [&](const core::Context& ctx) {
    deadline = ctx.Deadline();
    return core::Error();
  };
  auto failing = std::make_shared<FakeJob>(1h, 90s, 1);
  const core::Error boom = core::New("boom");
  failing->execute = [&](const core::Context&) { return boom; };
  auto throwing = std::make_shared<FakeJob>(1h, 90s, 1);
  throwing->execute = [](const core::Context&) -> core::Error {
    throw std::runtime_error("bad state");
  };

  ASSERT_FALSE(scheduler.AddJob(ok));
  ASSERT_FALSE(scheduler.AddJob(failing));
  ASSERT_FALSE(scheduler.AddJob(throwing));
  scheduler.Start();
  WaitFor([&] {
    return log.WithMessage("job execution failed").size() == 2 &&
           !log.WithMessage("job executed successfully").empty();
  });
  scheduler.Stop();

  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(*deadline, clock.Now() + 30min);

  const std::vector<JsonValue> done = log.WithMessage("job executed successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].StringAt("level"), "debug");
  EXPECT_EQ(kFieldKeys(done[0]), (std::vector<std::string>{"interval", "timeout"}));
  EXPECT_EQ(done[0].Find("timeout")->Text(), "1800");

  std::vector<std::string> errors;
  for (const JsonValue& e : log.WithMessage("job execution failed")) {
    EXPECT_EQ(e.StringAt("level"), "error");
    EXPECT_EQ(kFieldKeys(e), (std::vector<std::string>{"error", "interval", "timeout"}));
    EXPECT_EQ(e.Find("interval")->Text(), "3600");
    EXPECT_EQ(e.Find("timeout")->Text(), "90");
    errors.push_back(e.StringAt("error"));
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"boom", "job threw an exception: bad state"}));
}

TEST(Scheduler, StopLetsTheRunFinishWithoutCancellingItsContext) {
  LogCapture log;
  Scheduler scheduler(log.logger());
  auto job = std::make_shared<FakeJob>(1h, 1h);
  std::atomic<bool> started{false}, finished{false};
  std::atomic<bool> cancelled_seen{false};
  job->execute = [&](const core::Context& ctx) {
    started = true;
    cancelled_seen = ctx.WaitFor(200ms);
    finished = true;
    return core::Error();
  };
  ASSERT_FALSE(scheduler.AddJob(job));
  scheduler.Start();
  WaitFor([&] { return started.load(); });
  ASSERT_TRUE(started);
  scheduler.Stop();
  EXPECT_TRUE(finished) << "Stop returned while the run was in progress";
  EXPECT_FALSE(cancelled_seen) << "Stop cancelled the run's context";
  EXPECT_EQ(job->runs.load(), 1);
}

TEST(Scheduler, StartAndStopInEitherStateLogEachCall) {
  LogCapture log;
  Scheduler scheduler(log.logger());
  EXPECT_FALSE(scheduler.IsRunning());
  scheduler.Stop();
  scheduler.Start();
  scheduler.Start();
  EXPECT_TRUE(scheduler.IsRunning());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.IsRunning());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"scheduler stopped", "scheduler started",
                                                      "scheduler started", "scheduler stopped"}));
}

}  // namespace
}  // namespace velmora::scheduler
