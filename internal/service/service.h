#pragma once
// The application service: the object through which the API handler reaches the rest of the
// system. It holds references to its parts and no state of its own, so every operation is safe
// for concurrent use. It owns none of its parts, which must outlive it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/grib/live/dataset_lease.h"
#include "internal/service/config.h"
#include "internal/transport/rest/handler/handler.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/logger/logger.h"

namespace velmora::service {

// The Redis adapter as the service sees it.
class Redis {
 public:
  // Releases the lock it was returned for; its outcome is not reported (the key expires anyway).
  using ReleaseFunc = std::function<void(const core::Context&)>;

  virtual ~Redis() = default;
  virtual core::Error Close() = 0;
  virtual core::Result<std::string> Get(std::string_view key) = 0;
  virtual core::Result<ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                         core::Duration ttl) = 0;
  virtual core::Error Set(std::string_view key, std::string_view value, core::Duration ttl) = 0;
};

// The weather dataset service as the service sees it.
class Grib {
 public:
  virtual ~Grib() = default;
  virtual core::Error Close() = 0;
  // The wind (u, v) at latitude, longitude and altitude at time t.
  virtual core::Result<std::pair<double, double>> Extract(const core::Context& ctx, double lat,
                                                          double lon, double alt,
                                                          core::TimePoint t) = 0;
  virtual core::Error Update(const core::Context& ctx) = 0;
  // The current dataset, held for a sequence of reads; empty when there is none.
  virtual grib::live::DatasetLease Lease() const = 0;
  // Up to most cycles before the current one kept on disk, newest first (grib::Service).
  virtual std::vector<std::shared_ptr<const grib::dataset>> OlderDatasets(size_t most) const = 0;
  // The value cache: the value stored under key while it is young enough, or null.
  virtual std::shared_ptr<const std::string> CacheGet(std::string_view key) const = 0;
  virtual void CacheSet(std::string key, std::shared_ptr<const std::string> value) = 0;
};

class Service final : public handler::Service {
 public:
  // redis and grib are not owned and must outlive the service. Either may be null (in tests of
  // the HTTP path); the operations that need them then fail (ExtractWind) or do nothing (updates).
  Service(Config cfg, Redis* redis, Grib* grib, logger::Logger logger)
      : cfg(std::move(cfg)), redis(redis), grib(grib), logger(std::move(logger)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The weather dataset service's Update with the same context, its result unchanged.
  core::Error Update(const core::Context& ctx) const;
  // Writes "service stopped". Releases nothing: the parts have their own clean-up.
  core::Error Close() const;

  core::Result<std::pair<double, double>> ExtractWind(const core::Context& ctx, double lat,
                                                      double lon, double alt,
                                                      core::TimePoint t) const override;
  core::Error UpdateWeatherData(const core::Context& ctx) const override;
  // The weather dataset service's current dataset, and its value cache for computed answers;
  // without a weather service, no dataset and no cache.
  grib::live::DatasetLease LeaseDataset() const override;
  std::vector<std::shared_ptr<const grib::dataset>> OlderDatasets(size_t most) const override;
  std::shared_ptr<const std::string> CachedPrediction(std::string_view key) const override;
  void StorePrediction(std::string key, std::shared_ptr<const std::string> answer) const override;

  // Lifecycle hooks with nothing to do: the parts are started and stopped by the entry point.
  void Start() const {}
  void Stop() const {}

 private:
  // The service holds every part the wiring hands it, whether or not an operation reads it; no
  // operation reads cfg or redis.
  [[maybe_unused]] const Config cfg;
  [[maybe_unused]] Redis* const redis;
  Grib* const grib;
  const logger::Logger logger;
};

}  // namespace velmora::service
