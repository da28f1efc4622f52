#include "internal/jobs/grib/updater/config.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::updater {

core::Result<Config> loadGribUpdaterConfig() {
  Config cfg{};
  // Whether Timeout fits within Interval is the scheduler's judgement when the job is added.
  core::Error err =
      envconfig::Load(envconfig::Environment::Snapshot(), "ORVO_VELMORA_GRIB_UPDATER_",
                      {
                          envconfig::Duration("INTERVAL", "6h", &cfg.Interval),
                          envconfig::Duration("TIMEOUT", "45m", &cfg.Timeout),
                          envconfig::Duration("RETRY", "0s", &cfg.Retry),
                      });
  if (err) return errcodes::Wrap(err, "failed to parse GRIB updater configuration");
  return cfg;
}

}  // namespace velmora::updater
