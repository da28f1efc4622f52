#pragma once
// The entry point connects components that each declare the small interface they need of the
// others. These adapters present the Redis adapter and the weather dataset service through those
// interfaces; they own nothing, and the adapted objects must outlive them. Safe for concurrent use
// as far as the adapted objects are.
//
// The general-purpose packages report their failures with error values of their own; where such a
// failure is one of the service's records (a held lock is 409, a refused job 400), the
// translation is made here, so that the service sees the very records it compares against.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/jobs/grib/updater/updater.h"
#include "internal/pkg/grib/grib.h"
#include "internal/service/service.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/redis/redis.h"

namespace velmora::api {

// redis::Client as the application service's Redis and as the weather service's RedisIface.
// The two interfaces declare Get, Lock and Set alike, so one set of overriders serves both.
class RedisAdapter final : public service::Redis, public grib::RedisIface {
 public:
  explicit RedisAdapter(redis::Client& client) : client_(client) {}

  core::Error Close() override;
  // A missing key is errcodes::ErrCacheMiss; other failures come as the client gave them.
  core::Result<std::string> Get(std::string_view key) override;
  // A key held by anyone is errcodes::ErrRedisLockAlreadyLocked itself (409); any other failure
  // is errcodes::Wrap(cause, "failed to obtain redis lock") (500, the cause's text as details).
  core::Result<grib::RedisIface::ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                                   core::Duration ttl) override;
  core::Error Set(std::string_view key, std::string_view value, core::Duration ttl) override;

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
  grib::live::DatasetLease Lease() const override { return grib_.Lease(); }
  std::vector<std::shared_ptr<const grib::dataset>> OlderDatasets(size_t most) const override {
    return grib_.OlderDatasets(most);
  }
  std::shared_ptr<const std::string> CacheGet(std::string_view key) const override {
    return grib_.CacheGet(key);
  }
  void CacheSet(std::string key, std::shared_ptr<const std::string> value) override {
    grib_.CacheSet(std::move(key), std::move(value));
  }

 private:
  grib::Service& grib_;
};

// The scheduler's refusal of a job (Scheduler::AddJob) as the service's record:
// errcodes::ErrSchedulerTimeoutTooLong or errcodes::ErrSchedulerInvalidJob itself. Any other
// error, and no error, come back unchanged.
core::Error JobRefusal(const core::Error& err);

}  // namespace velmora::api
