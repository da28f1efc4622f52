#pragma once
// The update job's configuration record (prefix ORVO_VELMORA_GRIB_UPDATER_) and its loader.

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::updater {

struct Config {
  core::Duration Interval{};  // INTERVAL, default "6h"
  core::Duration Timeout{};   // TIMEOUT, default "45m"
};

// On failure: an ErrorCode with the message "failed to parse GRIB updater configuration".
core::Result<Config> loadGribUpdaterConfig();

}  // namespace velmora::updater
