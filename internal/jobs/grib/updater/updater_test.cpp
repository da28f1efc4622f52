#include "internal/jobs/grib/updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/scheduler/scheduler.h"
#include "tests/support/log_capture.h"

namespace velmora::updater {
namespace {

using namespace std::chrono_literals;
using support::LogCapture;

class FakeService : public GribService {
 public:
  core::Error result;
  std::atomic<int> calls{0};
  std::optional<core::TimePoint> deadline;

  core::Error Update(const core::Context& ctx) override {
    deadline = ctx.Deadline();
    ++calls;
    return result;
  }
};

const Config kDefaults{6h, 45min, 0s};

TEST(UpdateJob, IsSingleInstanceUnlimitedWithTheConfiguredTiming) {
  // As the scheduler takes it: the configured interval and timeout, no run limit, no overlap.
  LogCapture log;
  FakeService service;
  scheduler::Scheduler scheduler(log.logger());
  ASSERT_FALSE(
      scheduler.AddJob(std::make_shared<Job>(service, Config{90min, 20min}, log.logger())));
  const std::vector<support::JsonValue> added = log.WithMessage("job added to scheduler");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Find("interval")->Text(), "5400");
  EXPECT_EQ(added[0].Find("timeout")->Text(), "1200");
  EXPECT_EQ(added[0].Find("count")->Text(), "0");
  ASSERT_TRUE(added[0].Find("async")->IsBool());
  EXPECT_FALSE(added[0].Find("async")->AsBool());
  EXPECT_EQ(service.calls.load(), 0);
}

TEST(UpdateJob, SuccessLogsStartAndCompletionAndPassesTheRunContext) {
  LogCapture log;
  FakeService service;
  Job job(service, kDefaults, log.logger());
  const core::TimePoint deadline = core::SystemClock().Now() + 10min;
  auto [ctx, cancel] = core::WithDeadline(core::Background(), deadline);

  EXPECT_FALSE(job.Execute(ctx));
  cancel();
  EXPECT_EQ(service.calls.load(), 1);
  EXPECT_EQ(service.deadline, deadline);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"executing GRIB update job",
                                                      "GRIB update completed successfully"}));
  for (const support::JsonValue& e : log.Entries()) EXPECT_EQ(e.StringAt("level"), "info");
}

TEST(UpdateJob, FailureIsLoggedWithTheServiceErrorAndReturnedWrapped) {
  struct Case {
    std::string name;
    core::Error cause;
    int64_t status;
    std::string details;
  };
  const Case cases[] = {
      {"lock held elsewhere", errcodes::ErrRedisLockAlreadyLocked, 409,
       "could not perform redis lock already locked"},
      {"plain error", core::New("download of gfs.t00z.pgrb2.0p50.f003 failed"), 500,
       "download of gfs.t00z.pgrb2.0p50.f003 failed"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeService service;
    service.result = c.cause;
    Job job(service, kDefaults, log.logger());

    const core::Error err = job.Execute(core::Background());
    const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
    ASSERT_NE(code, nullptr) << c.name;
    EXPECT_EQ(code->StatusCode, c.status) << c.name;
    EXPECT_EQ(code->Message, "failed to update GRIB data") << c.name;
    EXPECT_EQ(code->Details, c.details) << c.name;

    const std::vector<support::JsonValue> failed = log.WithMessage("GRIB update failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].StringAt("level"), "error");
    EXPECT_EQ(failed[0].StringAt("error"), c.cause.Text()) << c.name;
    EXPECT_TRUE(log.WithMessage("GRIB update completed successfully").empty()) << c.name;
  }
}

TEST(UpdateJob, UnderTheSchedulerAFailedRunLogsJobAndWrapperEntries) {
  LogCapture log;
  FakeService service;
  service.result = errcodes::ErrRedisLockAlreadyLocked;
  auto job = std::make_shared<Job>(service, kDefaults, log.logger());
  scheduler::Scheduler scheduler(log.logger());
  ASSERT_FALSE(scheduler.AddJob(job));
  scheduler.Start();
  for (int i = 0; i < 5000 && log.WithMessage("job execution failed").empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  scheduler.Stop();

  EXPECT_EQ(service.calls.load(), 1);
  ASSERT_TRUE(service.deadline.has_value());
  // "scheduler started" is written after the start, so the first run may come before it.
  std::vector<std::string> messages = log.Messages();
  std::erase(messages, "scheduler started");
  EXPECT_EQ(messages, (std::vector<std::string>{"job added to scheduler",
                                                "executing GRIB update job", "GRIB update failed",
                                                "job execution failed", "scheduler stopped"}));
  EXPECT_EQ(log.WithMessage("scheduler started").size(), 1u);
  const std::vector<support::JsonValue> added = log.WithMessage("job added to scheduler");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Find("interval")->Text(), "21600");
  EXPECT_EQ(added[0].Find("timeout")->Text(), "2700");
  const std::vector<support::JsonValue> failed = log.WithMessage("job execution failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].StringAt("error"), "failed to update GRIB data");
}

// With a retry delay, failures bring the next run forward by the delay, doubled after each further
// failure and never beyond the interval; a success returns to the plan. Without one, nothing
// changes.
TEST(UpdateJob, FailedRunsAreRetriedSoonerAndSoonerLess) {
  LogCapture log;
  FakeService service;
  const core::FakeClock clock(core::TimePoint(std::chrono::seconds(1750593600)));
  Job job(service, Config{1h, 45min, 10min}, log.logger(), clock);
  EXPECT_EQ(job.NextRunSooner(), std::nullopt);  // nothing failed yet
  service.result = core::New("forecast server down");
  const core::Duration want[] = {10min, 20min, 40min, 1h, 1h};
  for (const core::Duration d : want) {
    (void)job.Execute(core::Background());
    EXPECT_EQ(job.NextRunSooner(), d);
  }
  const std::vector<support::JsonValue> said = log.WithMessage("GRIB update will be retried");
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[0].StringAt("level"), "info");
  EXPECT_EQ(said[0].StringAt("retry_at"), "2025-06-22T12:10:00Z");
  EXPECT_EQ(said[1].Find("failures")->AsNumber(), 2);
  service.result = {};
  ASSERT_FALSE(job.Execute(core::Background()));
  EXPECT_EQ(job.NextRunSooner(), std::nullopt);

  Job off(service, kDefaults, log.logger());
  service.result = core::New("forecast server down");
  (void)off.Execute(core::Background());
  EXPECT_EQ(off.NextRunSooner(), std::nullopt);
}

}  // namespace
}  // namespace velmora::updater
