#include "cmd/api/adapters.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/scheduler/scheduler.h"

namespace velmora::api {

core::Error RedisAdapter::Close() { return client_.Close(); }

core::Result<std::string> RedisAdapter::Get(std::string_view key) {
  core::Result<std::string> value = client_.Get(key);
  if (!value.ok() && value.error() == redis::ErrNil()) return errcodes::ErrCacheMiss;
  return value;
}

core::Result<grib::RedisIface::ReleaseFunc> RedisAdapter::Lock(const core::Context& ctx,
                                                               std::string_view key,
                                                               core::Duration ttl) {
  core::Result<redis::ReleaseFunc> release = client_.Lock(ctx, key, ttl);
  if (release.ok()) return grib::RedisIface::ReleaseFunc(std::move(release).value());
  if (release.error() == redis::ErrLockHeld()) return errcodes::ErrRedisLockAlreadyLocked;
  return errcodes::Wrap(release.error(), "failed to obtain redis lock");
}

core::Error RedisAdapter::Set(std::string_view key, std::string_view value, core::Duration ttl) {
  return client_.Set(key, value, ttl);
}

core::Error JobRefusal(const core::Error& err) {
  if (err == scheduler::ErrTimeoutTooLong()) return errcodes::ErrSchedulerTimeoutTooLong;
  if (err == scheduler::ErrInvalidJob()) return errcodes::ErrSchedulerInvalidJob;
  return err;
}

}  // namespace velmora::api
