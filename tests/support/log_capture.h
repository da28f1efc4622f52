#pragma once
// LogCapture: a process-style logger (debug level, no sampling, no stack traces) that writes into
// an in-memory file, and the entries it has written so far, parsed as JSON, for tests of what a
// component logs.
//
// The logger is safe for concurrent use like any other; the readers may be called at any time
// from any thread and see every line written before the call.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "tests/support/json_value.h"

namespace velmora::support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const logger::Logger& logger() const { return logger_; }

  // Every entry, in the order written. A line that is not a JSON object fails the current test.
  std::vector<JsonValue> Entries() const;
  // The entries whose "msg" is msg.
  std::vector<JsonValue> WithMessage(std::string_view msg) const;
  // The "msg" of every entry, in order.
  std::vector<std::string> Messages() const;

  // The keys of an entry after its fixed head ("level", "ts", "caller", "msg"), without
  // "stacktrace".
  static std::vector<std::string> FieldKeys(const JsonValue& entry);

 private:
  int fd_;
  logger::Logger logger_;
};

}  // namespace velmora::support
