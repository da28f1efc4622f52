#pragma once
// Scheduler: runs the service's periodic jobs. Each run gets a fresh context with the job's
// timeout as its deadline, and its outcome is logged.
//
// Created stopped; jobs may be added in either state. All methods are safe for concurrent use;
// Stop() must not be called from inside a job's run (it waits for the runs in progress).
// The timing of runs is the Engine's (detail/engine.h): first run at Start() (or at once when added
// to a running scheduler), then at the first run's start plus whole intervals; single-instance runs
// queue, async runs overlap; a count limits the number of runs.

#include <memory>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/scheduler/detail/engine.h"
#include "pkg/scheduler/job.h"

namespace velmora::scheduler {

// AddJob's refusals: "scheduler: invalid job" and "scheduler: job timeout exceeds its interval".
const core::Error& ErrInvalidJob();
const core::Error& ErrTimeoutTooLong();

class Scheduler {
 public:
  // clock gives each run's deadline (its start plus the job's timeout); it must outlive the
  // scheduler. Plans follow the steady clock whatever clock is given.
  explicit Scheduler(logger::Logger logger, const core::Clock& clock = core::SystemClock());
  // Stops the scheduler (without logging), waiting for runs in progress.
  ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Reads the job's interval, timeout, count and async flag (in that order) and registers it.
  // Errors, with nothing registered: ErrTimeoutTooLong() when the timeout is greater than the
  // interval (equal is accepted), ErrInvalidJob() when job is null or the interval is not
  // positive (such a job could never run). On success writes the Info
  // entry "job added to scheduler". The scheduler shares ownership of job.
  core::Error AddJob(std::shared_ptr<Job> job);

  // Starts the scheduler when it is not running; writes "scheduler started" either way.
  void Start();
  // When running, stops it and waits for the runs in progress (their contexts are not cancelled);
  // due runs that have not started are dropped. Writes "scheduler stopped" either way.
  void Stop();
  bool IsRunning() const;

 private:
  void RunOnce(Job& job, core::Duration interval, core::Duration timeout) const;

  logger::Logger logger_;
  const core::Clock& clock_;
  detail::Engine engine_;  // last: destroyed first, so runs end before the logger goes
};

}  // namespace velmora::scheduler
