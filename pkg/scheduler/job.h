#pragma once
// Job: what the scheduler runs. Implementations are called from the scheduler's own threads;
// the accessors are read once, when the job is added, and must not block.

#include <cstdint>
#include <optional>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace velmora::scheduler {

class Job {
 public:
  virtual ~Job() = default;

  // One run of the job. ctx ends at the run's deadline (its start plus GetTimeout()); a run
  // should honour it, since Stop() waits for runs in progress.
  virtual core::Error Execute(const core::Context& ctx) = 0;
  // True: runs may overlap. False: single-instance, a run that comes due while another is in
  // progress waits for it.
  virtual bool GetAsync() const = 0;
  // Largest number of runs; 0 or less means no limit.
  virtual int64_t GetCount() const = 0;
  // Time between the planned starts of two runs.
  virtual core::Duration GetInterval() const = 0;
  // Deadline of one run, counted from its start.
  virtual core::Duration GetTimeout() const = 0;
  // Asked after each run: a duration brings the next run forward to that long after this one
  // ended, when the plan's next start comes later; the plan then goes on from that run. nullopt
  // (the default) keeps the plan.
  virtual std::optional<core::Duration> NextRunSooner() const { return std::nullopt; }
};

}  // namespace velmora::scheduler
