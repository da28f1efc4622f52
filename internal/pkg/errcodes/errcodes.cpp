#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::errcodes {
namespace {

std::string JoinWords(std::initializer_list<std::string_view> words) {
  std::string out;
  for (const std::string_view* w = words.begin(); w != words.end(); ++w) {
    if (w != words.begin()) out += ' ';
    out += *w;
  }
  return out;
}

}  // namespace

ErrorCode::ErrorCode(int64_t status_code, std::string message,
                     std::initializer_list<std::string_view> details)
    : StatusCode(status_code), Message(std::move(message)), Details(JoinWords(details)) {}

ErrorCode::ErrorCode(int64_t status_code, std::string message, std::string details)
    : StatusCode(status_code), Message(std::move(message)), Details(std::move(details)) {}

core::Error New(int64_t status_code, std::string message,
                std::initializer_list<std::string_view> details) {
  return core::Error(std::make_shared<const ErrorCode>(status_code, std::move(message), details));
}

const ErrorCode* AsErrorCode(const core::Error& err) {
  return dynamic_cast<const ErrorCode*>(err.get());
}

core::Error Wrap(const core::Error& err, std::string message) {
  if (!err) return {};
  if (const ErrorCode* code = AsErrorCode(err)) {
    return core::Error(std::make_shared<const ErrorCode>(code->StatusCode, std::move(message),
                                                         code->Message + " " + code->Details));
  }
  return core::Error(std::make_shared<const ErrorCode>(500, std::move(message), err.Text()));
}

// Declaration order matters only for reading; each record is its own object.
const core::Error ErrNoGribDataset = New(404, "no grib dataset found");
const core::Error ErrTimeOutOfBounds = New(400, "requested time is out of bounds");
const core::Error ErrConfiguration = New(500, "configuration error");
const core::Error ErrInvalidEnvConfiguration = New(500, "invalid environment configuration");
const core::Error ErrMissingConfiguration = New(500, "missing required configuration");
const core::Error ErrRedis = New(500, "redis error");
const core::Error ErrRedisLockAlreadyLocked =
    New(409, "could not perform redis lock", {"already locked"});
const core::Error ErrCacheMiss = New(404, "cache miss", {"key not found"});
const core::Error ErrCacheDataCorrupted = New(500, "cache data corrupted", {"invalid format"});
const core::Error ErrDownload = New(500, "download error");
const core::Error ErrDataProcessing = New(500, "data processing error");
const core::Error ErrNoCubeFilesFound = New(404, "no cube files found");
const core::Error ErrNoValidCubeFilesFound = New(404, "no valid cube files found");
const core::Error ErrLatestCubeFileIsTooOld = New(404, "latest cube file is too old");
const core::Error ErrScheduler = New(500, "scheduler error");
const core::Error ErrSchedulerInvalidJob = New(400, "invalid job configuration");
const core::Error ErrSchedulerTimeoutTooLong =
    New(400, "job timeout too long", {"timeout cannot exceed interval"});

}  // namespace velmora::errcodes
