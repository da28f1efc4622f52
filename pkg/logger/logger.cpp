#include "pkg/logger/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "pkg/core/system.h"
#include "pkg/logger/detail/encoder.h"
#include "pkg/logger/detail/output.h"
#include "pkg/logger/detail/sampler.h"
#include "pkg/logger/stacktrace.h"

namespace velmora::logger {

namespace {

// The system clock at the kernel's tick resolution (a few milliseconds), which costs a fraction
// of a precise reading. Only the sampling decision uses it: a window edge a tick late is of no
// consequence, and a dropped entry then never reads the precise clock.
class CoarseClock final : public core::Clock {
 public:
  core::TimePoint Now() const override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return core::TimePoint(core::Duration(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

const core::Clock& SamplingClock(const core::Clock* injected) {
  static const CoarseClock* coarse = new CoarseClock();  // never destroyed: exiting threads log
  return injected != nullptr ? *injected : *coarse;
}

}  // namespace

struct Logger::Shared {
  Shared(const Options& o, const core::Clock& c, const core::Clock& sc, bool discard_all)
      : min_level(o.min_level),
        clock(c),
        sampling_clock(sc),
        sampling(o.sampling),
        stacktrace(o.stacktrace),
        discard(discard_all),
        exit(o.exit),
        output(o.fd, o.error_fd),
        sampler(sc.Now()) {}

  const Level min_level;
  const core::Clock& clock;           // the entries' "ts"
  const core::Clock& sampling_clock;  // the sampling windows
  const bool sampling;
  const bool stacktrace;
  const bool discard;  // the Nop logger
  const std::function<void()> exit;
  detail::Output output;
  detail::Sampler sampler;
};

namespace {

// Lines are encoded into a per-thread buffer so that a steady stream of entries allocates
// nothing. The flag catches the rare re-entry (an error's Text() that logs), which then gets a
// buffer of its own.
struct LineBuffer {
  std::string data;
  bool busy = false;
};
thread_local LineBuffer tls_line;

constexpr size_t kKeptCapacity = 64 * 1024;  // a larger buffer is freed after its one big line

void Encode(std::string& out, const Logger::Shared& s, const std::string* child, Level level,
            std::string_view msg, std::initializer_list<Field> fields, const SourceLocation& loc,
            core::TimePoint now, const void* from) {
  out += "{\"level\":\"";
  out += detail::LevelName(level);
  out += "\",\"ts\":";
  detail::AppendTimestamp(out, now);
  out += ",\"caller\":";
  detail::AppendCaller(out, loc);
  out += ",\"msg\":";
  detail::AppendJSONString(out, msg);
  if (child != nullptr) out += *child;
  for (const Field& f : fields) detail::AppendField(out, f);
  if (s.stacktrace && level >= Level::kError) {
    out += ",\"stacktrace\":";
    AppendStacktrace(out, from);
  }
  out += "}\n";
}

void WriteEntry(Logger::Shared& s, const std::string* child, Level level, std::string_view msg,
                std::initializer_list<Field> fields, const SourceLocation& loc, core::TimePoint now,
                const void* from) noexcept {
  LineBuffer& tls = tls_line;
  std::string own;
  std::string& out = tls.busy ? own : tls.data;
  const bool owner = !tls.busy;
  tls.busy = true;
  out.clear();
  try {
    Encode(out, s, child, level, msg, fields, loc, now, from);
    s.output.WriteLine(out);
  } catch (...) {
    // Only allocation or an error type's own text can throw here; the caller must go on.
    s.output.ReportFailure("logger: failed to encode a log entry\n");
  }
  if (owner) {
    if (out.capacity() > kKeptCapacity) std::string().swap(out);
    tls.busy = false;
  }
}

void Emit(Logger::Shared& s, const std::string* child, Level level, std::string_view msg,
          std::initializer_list<Field> fields, const SourceLocation& loc, const void* from) {
  if (!s.discard && level >= s.min_level) {
    // Counted even for fatal entries, which are written regardless: they still use up the rate.
    const bool sampled_in = !s.sampling || s.sampler.Allow(level, msg, s.sampling_clock.Now());
    if (sampled_in || level == Level::kFatal) {
      WriteEntry(s, child, level, msg, fields, loc, s.clock.Now(), from);
    }
  }
  if (level == Level::kFatal) {
    if (!s.discard) s.output.Sync();
    if (s.exit) {
      s.exit();
    } else {
      _exit(1);
    }
  }
}

Field Make(Field::Kind kind, std::string_view key) { return Field(kind, key); }

core::Error DescriptorError(std::string_view what, int fd, int err) {
  std::string text = "logger: ";
  text += what;
  text += ' ';
  text += std::to_string(fd);
  return core::OSError(text, err);
}

}  // namespace

Field String(std::string_view key, std::string_view value) {
  Field f = Make(Field::Kind::kString, key);
  f.str = value;
  return f;
}

Field Int(std::string_view key, int64_t value) {
  Field f = Make(Field::Kind::kInt, key);
  f.i = value;
  return f;
}

Field Bool(std::string_view key, bool value) {
  Field f = Make(Field::Kind::kBool, key);
  f.i = value ? 1 : 0;
  return f;
}

Field Duration(std::string_view key, core::Duration value) {
  Field f = Make(Field::Kind::kDuration, key);
  f.i = value.count();
  return f;
}

Field Float64(std::string_view key, double value) {
  Field f = Make(Field::Kind::kFloat, key);
  f.f = value;
  return f;
}

Field Err(const core::Error& err) { return NamedErr("error", err); }

Field NamedErr(std::string_view key, const core::Error& err) {
  Field f = Make(Field::Kind::kError, key);
  f.err = &err;
  return f;
}

core::Result<Logger> Logger::NewProduction() {
  core::Result<Logger> logger = New(Options{});
  if (logger.ok()) WarmStacktraces();
  return logger;
}

core::Result<Logger> Logger::New(Options options) {
  const int flags = ::fcntl(options.fd, F_GETFL);
  if (flags < 0) return DescriptorError("cannot use output descriptor", options.fd, errno);
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return DescriptorError("cannot use output descriptor", options.fd, EBADF);
  }
  if (::fcntl(options.error_fd, F_GETFL) < 0) {
    return DescriptorError("cannot use error descriptor", options.error_fd, errno);
  }
  const core::Clock& clock = options.clock != nullptr ? *options.clock : core::SystemClock();
  return Logger(std::make_shared<Shared>(options, clock, SamplingClock(options.clock), false),
                nullptr);
}

Logger Logger::Nop() {
  Options options;
  options.fd = -1;
  options.error_fd = -1;
  const core::Clock& clock = core::SystemClock();
  return Logger(std::make_shared<Shared>(options, clock, clock, true), nullptr);
}

// Each entry point passes its own return address down, so that the stack trace can start at
// the caller's frame however the logger's internals are inlined.
#define VELMORA_LOGGER_EMIT(level) \
  Emit(*shared_, fields_.get(), level, msg, fields, loc, __builtin_return_address(0))

void Logger::Debug(std::string_view msg, std::initializer_list<Field> fields,
                   SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(Level::kDebug);
}

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields,
                  SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(Level::kInfo);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields,
                  SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(Level::kWarn);
}

void Logger::Error(std::string_view msg, std::initializer_list<Field> fields,
                   SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(Level::kError);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields,
                   SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(Level::kFatal);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 SourceLocation loc) const {
  VELMORA_LOGGER_EMIT(level);
}

#undef VELMORA_LOGGER_EMIT

Logger Logger::With(std::initializer_list<Field> fields) const {
  auto encoded = std::make_shared<std::string>(fields_ ? *fields_ : std::string());
  for (const Field& f : fields) detail::AppendField(*encoded, f);
  return Logger(shared_, std::move(encoded));
}

bool Logger::Enabled(Level level) const { return !shared_->discard && level >= shared_->min_level; }

core::Error Logger::Flush() const {
  if (shared_->discard) return {};
  return shared_->output.Sync();
}

}  // namespace velmora::logger
