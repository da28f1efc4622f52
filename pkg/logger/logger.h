#pragma once
// The structured JSON logger: one JSON object per line on a file descriptor (standard error in
// production), levels, typed fields, child loggers, caller and stack-trace capture and
// per-message rate sampling.
//
// A Logger is a cheap, copyable handle. Copies and children (With) share the output, the level
// threshold and the sampling counters. Every operation is safe for concurrent use from any
// thread without outside locking; each line is written with one write(2) under the output lock.
//
// A line is {"level":..,"ts":..,"caller":..,"msg":..,<child fields>,<entry fields>,"stacktrace":..}
// with "stacktrace" at error and above. Entries below the threshold and entries dropped by
// sampling cost no encoding and no write. Logging never fails and never throws: a failed write is
// reported as a plain line on Options::error_fd.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/logger/source_location.h"

namespace velmora::logger {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kFatal = 3 };

// A typed field. Fields built from string_views borrow the text: they must be used within the
// full expression that builds them (the logging call), which is how the constructors are meant
// to be used.
class Field {
 public:
  enum class Kind : uint8_t { kString, kInt, kBool, kDuration, kFloat, kError };

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_; }

  // Internal representation; read by the encoder.
  std::string_view str;
  int64_t i = 0;
  double f = 0;
  const core::Error* err = nullptr;

  Field(Kind kind, std::string_view key) : kind_(kind), key_(key) {}

 private:
  Kind kind_;
  std::string_view key_;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Bool(std::string_view key, bool value);
Field Duration(std::string_view key, core::Duration value);
Field Float64(std::string_view key, double value);
// The error under "error". The Error must outlive the logging call (a named variable or a
// temporary of the same full expression). The value is the error's text; a collection of errors
// (core::ErrorNode::IsCollection) adds key+"Causes", an array of {"error":...} objects, and an
// extended rendering that differs from the text adds key+"Verbose". A field holding no error
// writes nothing.
Field Err(const core::Error& err);
Field NamedErr(std::string_view key, const core::Error& err);

struct Options {
  Level min_level = Level::kInfo;
  // The descriptors are borrowed and must stay open while the logger is in use.
  int fd = 2;        // output for entries
  int error_fd = 2;  // output for the logger's own failures
  // Borrowed; must outlive the logger. nullptr: the system clock.
  const core::Clock* clock = nullptr;
  bool sampling = true;    // first 100 per second and message, then every 100th
  bool stacktrace = true;  // "stacktrace" at error and above
  // Called after a fatal entry was written and flushed; the default ends the process with
  // _exit(1). Tests replace it.
  std::function<void()> exit;
};

class Logger {
 public:
  // The process logger with the fixed production settings: info and above on standard error,
  // caller, stack traces from error up, sampling on. Also starts encoding, on a thread of its
  // own, the frames that the process's stack traces end in (WarmStacktraces in stacktrace.h).
  static core::Result<Logger> NewProduction();
  // Fails when fd is not open for writing or error_fd is not open.
  static core::Result<Logger> New(Options options);
  // A logger that writes nothing (for tests and tools); Fatal still ends the process.
  static Logger Nop();

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) const;
  // Writes the entry (even when sampling would drop it, the process still ends), flushes, and
  // ends the process with status 1 through Options::exit. Does not return in production.
  void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
           SourceLocation loc) const;

  // A child whose entries carry fields in front of their own. The fields are copied.
  Logger With(std::initializer_list<Field> fields) const;

  // True when an entry at level would pass the threshold (sampling aside).
  bool Enabled(Level level) const;

  // Pushes buffered output to the operating system. Lines are handed to the system as they are
  // written, so this only asks it to sync the descriptor; descriptors that cannot be synced
  // (pipes, terminals) report success. Errors are returned, not logged.
  core::Error Flush() const;

  struct Shared;  // the output, the threshold and the sampling table

 private:
  Logger(std::shared_ptr<Shared> shared, std::shared_ptr<const std::string> fields)
      : shared_(std::move(shared)), fields_(std::move(fields)) {}
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::string> fields_;  // pre-encoded ",\"k\":v" of the child's fields
};

}  // namespace velmora::logger
