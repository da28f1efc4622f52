#pragma once
// The loader of the scheduler's record (pkg/scheduler/config.h) from the service's environment,
// prefix ORVO_VELMORA_SCHEDULER_. Like every loader it runs once, at start-up.

#include "pkg/core/result.h"
#include "pkg/scheduler/config.h"

namespace velmora::service {

// On failure: an ErrorCode with status 500, the message "failed to parse scheduler
// configuration" and the reader's report as details.
core::Result<scheduler::Config> loadSchedulerConfig();

}  // namespace velmora::service
