#pragma once
// The scheduler's configuration record. The service fills it from ORVO_VELMORA_SCHEDULER_*
// (internal/service/scheduler_config.h).

namespace velmora::scheduler {

struct Config {
  bool Enabled = false;  // ENABLED, default "true"
};

}  // namespace velmora::scheduler
