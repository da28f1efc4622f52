#pragma once
// The GRIB update job: a scheduler job that asks the weather dataset service to bring its dataset
// up to date, once per interval, single-instance, without a run limit. With a retry delay, a
// failed run is followed by another after that delay, doubled after each further failure and
// never later than the interval, so that a forecast server down at start costs minutes rather
// than an interval without data; a success returns to the interval.
//
// Safe for concurrent use (it holds only immutable settings and shared handles). The service must
// outlive the job.

#include <atomic>
#include <memory>
#include <optional>

#include "internal/jobs/grib/updater/config.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/scheduler/job.h"

namespace velmora::updater {

// What the job needs of the weather dataset service.
class GribService {
 public:
  virtual ~GribService() = default;
  // Brings the dataset up to date; success when nothing needed doing.
  virtual core::Error Update(const core::Context& ctx) = 0;
};

class Job final : public scheduler::Job {
 public:
  // service is not owned and must outlive the job. A reference, not a pointer: the scheduler
  // runs the job long after it was built, and a job without a service could only fail then.
  // metrics, when given, counts the runs by outcome and their time; it must outlive the job.
  Job(GribService& service, Config config, logger::Logger logger,
      const core::Clock& clock = core::SystemClock(), metrics::Metrics* metrics = nullptr);

  // Runs service.Update(ctx), logging "executing GRIB update job" first and then "GRIB update
  // completed successfully" or "GRIB update failed" (with the service's error). A failure is
  // returned as errcodes::Wrap(err, "failed to update GRIB data").
  core::Error Execute(const core::Context& ctx) override;
  bool GetAsync() const override { return false; }
  int64_t GetCount() const override { return 0; }
  core::Duration GetInterval() const override { return config_.Interval; }
  core::Duration GetTimeout() const override { return config_.Timeout; }
  // After a failed run with a retry delay configured: the delay before the next try, logged as
  // "GRIB update will be retried" (retry_in, retry_at, failures). nullopt otherwise.
  std::optional<core::Duration> NextRunSooner() const override;

 private:
  GribService& service_;
  const Config config_;
  const logger::Logger logger_;
  const core::Clock& clock_;
  metrics::Metrics* const metrics_;
  std::atomic<int64_t> failures_{0};  // consecutive failed runs
};

}  // namespace velmora::updater
