#pragma once
// The service configuration record (prefix ORVO_VELMORA_) and its loader.

#include <string>

#include "internal/pkg/grib/grib.h"
#include "pkg/core/result.h"
#include "pkg/redis/config.h"

namespace velmora::service {

struct Config {
  grib::Config Grib;    // sub-prefix GRIB_
  redis::Config Redis;  // sub-prefix REDIS_
  // PREDICTION_ENABLED, default "false": answer requests with computed predictions instead of
  // the 501 record.
  bool PredictionEnabled = false;
  // TERRAIN_FILE, default "" (none): the GeoTIFF elevation file flights land on.
  std::string TerrainFile;
};

// Reads the record from the environment. On failure: an ErrorCode with status 500, the message
// "failed to parse configuration" and the reader's report as details.
core::Result<Config> loadConfig();

}  // namespace velmora::service
