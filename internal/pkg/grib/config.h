#pragma once
// Settings of the weather-data pipeline; filled from ORVO_VELMORA_GRIB_* by the service's
// configuration loader.

#include <boost/url/url.hpp>
#include <cstdint>
#include <string>

#include "pkg/core/clock.h"

namespace velmora::grib {

// What the downloader fetches of each forecast file.
enum class DownloadMode {
  kFull,   // the whole file
  kWinds,  // only the messages of the cube's winds, located through the file's inventory
};

struct Config {
  std::string Dir;              // GRIB_DIR, default "/tmp/grib"
  core::Duration TTL{};         // GRIB_TTL, default "24h"
  core::Duration CacheTTL{};    // GRIB_CACHE_TTL, default "1h"
  int64_t Parallel = 0;         // GRIB_PARALLEL, default "4"
  core::Duration Timeout{};     // GRIB_TIMEOUT, default "30s"
  boost::urls::url DatasetURL;  // GRIB_DATASET_URL, default "https://nomads.ncep.noaa.gov/"
  int64_t Retain = 0;           // GRIB_RETAIN, default "0" (keep every cycle); never negative
  DownloadMode Download = DownloadMode::kFull;  // GRIB_DOWNLOAD, "full" (default) or "winds"
};

}  // namespace velmora::grib
