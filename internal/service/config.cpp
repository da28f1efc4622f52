#include "internal/service/config.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::service {

core::Result<Config> loadConfig() {
  Config cfg{};
  core::Error err = envconfig::Load(
      envconfig::Environment::Snapshot(), "ORVO_VELMORA_",
      {
          envconfig::Group("GRIB_",
                           {
                               envconfig::String("DIR", "/tmp/grib", &cfg.Grib.Dir),
                               envconfig::Duration("TTL", "24h", &cfg.Grib.TTL),
                               envconfig::Duration("CACHE_TTL", "1h", &cfg.Grib.CacheTTL),
                               envconfig::Int("PARALLEL", "4", &cfg.Grib.Parallel),
                               envconfig::Duration("TIMEOUT", "30s", &cfg.Grib.Timeout),
                               envconfig::Url("DATASET_URL", "https://nomads.ncep.noaa.gov/",
                                              &cfg.Grib.DatasetURL),
                           }),
          envconfig::Group("REDIS_",
                           {
                               envconfig::String("HOST", "localhost", &cfg.Redis.Host),
                               envconfig::Int("PORT", "6379", &cfg.Redis.Port),
                               envconfig::String("PASSWORD", "", &cfg.Redis.Password).Secret(),
                               envconfig::Int("DB", "0", &cfg.Redis.DB),
                           }),
          envconfig::Bool("PREDICTION_ENABLED", "false", &cfg.PredictionEnabled),
      });
  if (err) return errcodes::Wrap(err, "failed to parse configuration");
  return cfg;
}

}  // namespace velmora::service
