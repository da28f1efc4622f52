#pragma once
// ErrorCode: the service's own failure record, an HTTP status, a message and details. The same
// record travels from the component that detects a failure to the HTTP edge and to the log.
//
// Records are immutable; the predefined ones are created once before main() and compared by
// identity (core::Is). Everything here is safe for concurrent use.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace velmora::errcodes {

class ErrorCode : public core::ErrorNode {
 public:
  // Details are the words joined with single spaces.
  ErrorCode(int64_t status_code, std::string message,
            std::initializer_list<std::string_view> details);
  ErrorCode(int64_t status_code, std::string message, std::string details);

  // The message only: what every log entry shows in its "error" field.
  std::string Text() const override { return Message; }

  const int64_t StatusCode;
  const std::string Message;
  const std::string Details;
};

// A new ErrorCode as a core::Error.
core::Error New(int64_t status_code, std::string message,
                std::initializer_list<std::string_view> details = {});

// The ErrorCode that err itself is (not one wrapped inside another error), or nullptr.
const ErrorCode* AsErrorCode(const core::Error& err);

// Puts message on err. No error gives no error. An ErrorCode keeps its status and contributes
// "Message Details" (joined with one space even when Details is empty) as the new details; any
// other error gives status 500 with its text as details. err is never changed.
core::Error Wrap(const core::Error& err, std::string message);

// The predefined records.
extern const core::Error ErrNoGribDataset;
extern const core::Error ErrTimeOutOfBounds;
extern const core::Error ErrConfiguration;
extern const core::Error ErrInvalidEnvConfiguration;
extern const core::Error ErrMissingConfiguration;
extern const core::Error ErrRedis;
extern const core::Error ErrRedisLockAlreadyLocked;
extern const core::Error ErrCacheMiss;
extern const core::Error ErrCacheDataCorrupted;
extern const core::Error ErrDownload;
extern const core::Error ErrDataProcessing;
extern const core::Error ErrNoCubeFilesFound;
extern const core::Error ErrNoValidCubeFilesFound;
extern const core::Error ErrLatestCubeFileIsTooOld;
extern const core::Error ErrScheduler;
extern const core::Error ErrSchedulerInvalidJob;
extern const core::Error ErrSchedulerTimeoutTooLong;

}  // namespace velmora::errcodes
