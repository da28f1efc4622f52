#include "pkg/scheduler/scheduler.h"

#include <exception>
#include <string>

namespace velmora::scheduler {

const core::Error& ErrInvalidJob() {
  static const core::Error* err = new core::Error(core::New("scheduler: invalid job"));
  return *err;
}

const core::Error& ErrTimeoutTooLong() {
  static const core::Error* err =
      new core::Error(core::New("scheduler: job timeout exceeds its interval"));
  return *err;
}

Scheduler::Scheduler(logger::Logger logger, const core::Clock& clock)
    : logger_(std::move(logger)), clock_(clock) {}

core::Error Scheduler::AddJob(std::shared_ptr<Job> job) {
  if (job == nullptr) return ErrInvalidJob();
  const core::Duration interval = job->GetInterval();
  const core::Duration timeout = job->GetTimeout();
  const int64_t count = job->GetCount();
  const bool async = job->GetAsync();

  // Every pair of async flag and count is meaningful: a count of 0 or less is no limit.
  if (timeout > interval) return ErrTimeoutTooLong();
  if (interval <= core::Duration::zero()) return ErrInvalidJob();

  detail::Task task;
  task.interval = interval;
  task.single_instance = !async;
  task.count = count;
  task.run = [this, job, interval, timeout] { RunOnce(*job, interval, timeout); };
  task.sooner = [job] { return job->NextRunSooner(); };
  if (engine_.Add(std::move(task))) return ErrInvalidJob();

  logger_.Info("job added to scheduler",
               {logger::Duration("interval", interval), logger::Duration("timeout", timeout),
                logger::Int("count", count), logger::Bool("async", async)});
  return {};
}

void Scheduler::RunOnce(Job& job, core::Duration interval, core::Duration timeout) const {
  // Derived from nothing: stopping the scheduler lets a run finish rather than cutting it off.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout, clock_);
  core::Error err;
  try {
    err = job.Execute(ctx);
  } catch (const std::exception& e) {
    err = core::New(std::string("job threw an exception: ") + e.what());
  } catch (...) {
    err = core::New("job threw an exception");
  }
  if (err) {
    logger_.Error("job execution failed", {logger::Err(err), logger::Duration("interval", interval),
                                           logger::Duration("timeout", timeout)});
  } else {
    logger_.Debug("job executed successfully",
                  {logger::Duration("interval", interval), logger::Duration("timeout", timeout)});
  }
  cancel();
}

void Scheduler::Start() {
  engine_.Start();
  logger_.Info("scheduler started");
}

void Scheduler::Stop() {
  engine_.Stop();
  logger_.Info("scheduler stopped");
}

bool Scheduler::IsRunning() const { return engine_.IsRunning(); }

}  // namespace velmora::scheduler
