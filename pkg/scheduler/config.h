#pragma once
// The scheduler's configuration record (prefix ORVO_VELMORA_SCHEDULER_) and its loader.

#include "pkg/core/result.h"

namespace velmora::scheduler {

struct Config {
  bool Enabled = false;  // ENABLED, default "true"
};

// On failure: an ErrorCode with the message "failed to parse scheduler configuration".
core::Result<Config> loadSchedulerConfig();

}  // namespace velmora::scheduler
