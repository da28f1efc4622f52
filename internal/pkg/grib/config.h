#pragma once
// Settings of the weather-data pipeline; filled from ORVO_VELMORA_GRIB_* by the service's
// configuration loader.

#include <boost/url/url.hpp>
#include <cstdint>
#include <string>

#include "pkg/core/clock.h"

namespace velmora::grib {

struct Config {
  std::string Dir;              // GRIB_DIR, default "/tmp/grib"
  core::Duration TTL{};         // GRIB_TTL, default "24h"
  core::Duration CacheTTL{};    // GRIB_CACHE_TTL, default "1h"
  int64_t Parallel = 0;         // GRIB_PARALLEL, default "4"
  core::Duration Timeout{};     // GRIB_TIMEOUT, default "30s"
  boost::urls::url DatasetURL;  // GRIB_DATASET_URL, default "https://nomads.ncep.noaa.gov/"
};

}  // namespace velmora::grib
