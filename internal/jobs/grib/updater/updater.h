#pragma once
// The GRIB update job: a scheduler job that asks the weather dataset service to bring its dataset
// up to date, once per interval, single-instance, without a run limit.
//
// Safe for concurrent use (it holds only immutable settings and shared handles). The service must
// outlive the job.

#include <memory>

#include "internal/jobs/grib/updater/config.h"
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
  Job(GribService& service, Config config, logger::Logger logger);

  // Runs service.Update(ctx), logging "executing GRIB update job" first and then "GRIB update
  // completed successfully" or "GRIB update failed" (with the service's error). A failure is
  // returned as errcodes::Wrap(err, "failed to update GRIB data").
  core::Error Execute(const core::Context& ctx) override;
  bool GetAsync() const override { return false; }
  int64_t GetCount() const override { return 0; }
  core::Duration GetInterval() const override { return config_.Interval; }
  core::Duration GetTimeout() const override { return config_.Timeout; }

 private:
  GribService& service_;
  const Config config_;
  const logger::Logger logger_;
};

}  // namespace velmora::updater
