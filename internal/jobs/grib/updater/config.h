#pragma once
// The update job's configuration record (prefix ORVO_VELMORA_GRIB_UPDATER_) and its loader.

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::updater {

struct Config {
  core::Duration Interval{};  // INTERVAL, default "6h"
  core::Duration Timeout{};   // TIMEOUT, default "45m"
  // RETRY, default "0s" (off): the delay before the run after a failed one, doubled after each
  // further failure, never beyond Interval.
  core::Duration Retry{};
};

// On failure: an ErrorCode with the message "failed to parse GRIB updater configuration".
core::Result<Config> loadGribUpdaterConfig();

}  // namespace velmora::updater
