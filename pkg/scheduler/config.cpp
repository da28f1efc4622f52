#include "pkg/scheduler/config.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::scheduler {

core::Result<Config> loadSchedulerConfig() {
  Config cfg{};
  core::Error err = envconfig::Load(envconfig::Environment::Snapshot(), "ORVO_VELMORA_SCHEDULER_",
                                    {envconfig::Bool("ENABLED", "true", &cfg.Enabled)});
  if (err) return errcodes::Wrap(err, "failed to parse scheduler configuration");
  return cfg;
}

}  // namespace velmora::scheduler
