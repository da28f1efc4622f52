#include "internal/service/config.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/core/strconv.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::service {

namespace {

constexpr std::string_view kRetain = "ORVO_VELMORA_GRIB_RETAIN";
constexpr std::string_view kDownload = "ORVO_VELMORA_GRIB_DOWNLOAD";

// The checks the reader cannot make: the values it converted, judged by what they mean.
std::vector<envconfig::Failure> Judged(Config& cfg, const std::string& download) {
  std::vector<envconfig::Failure> out;
  if (cfg.Grib.Retain < 0) {
    out.push_back({std::string(kRetain), "cycles to retain must not be negative, got " +
                                             std::to_string(cfg.Grib.Retain)});
  }
  if (download == "full") {
    cfg.Grib.Download = grib::fetch::DownloadMode::kFull;
  } else if (download == "winds") {
    cfg.Grib.Download = grib::fetch::DownloadMode::kWinds;
  } else {
    out.push_back(
        {std::string(kDownload), "want \"full\" or \"winds\", got " + core::Quote(download)});
  }
  return out;
}

}  // namespace

core::Result<Config> loadConfig() {
  Config cfg{};
  std::string download;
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
                               envconfig::Int("RETAIN", "0", &cfg.Grib.Retain),
                               envconfig::String("DOWNLOAD", "full", &download),
                               envconfig::Bool("HEIGHTS", "false", &cfg.Grib.Heights),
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
  std::vector<envconfig::Failure> failures;
  if (const auto* report = core::As<envconfig::Report>(err)) failures = report->failures();
  std::vector<envconfig::Failure> more = Judged(cfg, download);
  if (!more.empty()) {
    // In field order: retention and the download mode come before the heights setting and the
    // Redis ones.
    auto at = std::find_if(failures.begin(), failures.end(), [](const envconfig::Failure& f) {
      return f.variable == "ORVO_VELMORA_GRIB_HEIGHTS" ||
             f.variable.starts_with("ORVO_VELMORA_REDIS_");
    });
    failures.insert(at, more.begin(), more.end());
    err = core::Error(std::make_shared<const envconfig::Report>(std::move(failures)));
  }
  if (err) return errcodes::Wrap(err, "failed to parse configuration");
  return cfg;
}

}  // namespace velmora::service
