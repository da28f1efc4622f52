/*
 * Reads whether the scheduler is enabled, on unless the environment says otherwise, and wraps a
 * reading failure in an error with this loader's own message.
 */
#include "internal/service/scheduler_config.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::service {

core::Result<scheduler::Config> loadSchedulerConfig() {
  scheduler::Config cfg{};
  core::Error err = envconfig::Load(envconfig::Environment::Snapshot(), "ORVO_VELMORA_SCHEDULER_",
                                    {envconfig::Bool("ENABLED", "true", &cfg.Enabled)});
  if (err) return errcodes::Wrap(err, "failed to parse scheduler configuration");
  return cfg;
}

}  // namespace velmora::service
