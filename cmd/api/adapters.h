#pragma once
// The entry point connects components that each declare the small interface they need of the
// others. These adapters present the Redis adapter and the weather dataset service through those
// interfaces; they own nothing, and the adapted objects must outlive them. Safe for concurrent use
// as far as the adapted objects are.

#include <utility>

#include "internal/jobs/grib/updater/updater.h"
#include "internal/pkg/grib/grib.h"
#include "internal/service/service.h"
#include "pkg/redis/redis.h"

namespace velmora::api {

// redis::Client as the application service's Redis and as the weather service's RedisIface.
// The two interfaces declare Get, Lock and Set alike, so one set of overriders serves both.
class RedisAdapter final : public service::Redis, public grib::RedisIface {
 public:
  explicit RedisAdapter(redis::Client& client) : client_(client) {}

  core::Error Close() override { return client_.Close(); }
  core::Result<std::string> Get(std::string_view key) override { return client_.Get(key); }
  core::Result<grib::RedisIface::ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                                   core::Duration ttl) override {
    auto release = client_.Lock(ctx, key, ttl);
    if (!release.ok()) return release.error();
    return grib::RedisIface::ReleaseFunc(std::move(release).value());
  }
  core::Error Set(std::string_view key, std::string_view value, core::Duration ttl) override {
    return client_.Set(key, value, ttl);
  }

 private:
  redis::Client& client_;
};

// grib::Service as the application service's Grib and as the update job's GribService.
class GribAdapter final : public service::Grib, public updater::GribService {
 public:
  explicit GribAdapter(grib::Service& grib) : grib_(grib) {}

  core::Error Close() override { return grib_.Close(); }
  core::Result<std::pair<double, double>> Extract(const core::Context& ctx, double lat, double lon,
                                                  double alt, core::TimePoint t) override {
    auto wind = grib_.Extract(ctx, lat, lon, alt, t);
    if (!wind.ok()) return wind.error();
    return std::pair<double, double>(wind->u, wind->v);
  }
  core::Error Update(const core::Context& ctx) override { return grib_.Update(ctx); }

 private:
  grib::Service& grib_;
};

}  // namespace velmora::api
