#include "internal/pkg/grib/decode/decoder.h"

#include <eccodes.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "internal/pkg/grib/decode/detail/packing_check.h"
#include "pkg/core/mutex.h"
#include "pkg/core/system.h"

namespace velmora::grib::decode {
namespace {

// ecCodes prints its diagnostics as plain text on standard error, which would break the
// service's JSON log lines; every failure it reports also comes back as a code.
void QuietLog(const codes_context*, int, const char*) {}

// ecCodes aborts the process when one of its internal checks fails, and a message can make one
// fail: 2.28 writes some complex-packed fields that it cannot read back, and a file from a broken
// or hostile server may hold anything. The check is thrown instead, and caught around each call
// into ecCodes that reads a message, so that such a message fails its file like any other
// decoding error. (ecCodes is C built with unwind tables; what it allocated in the failed call may
// be lost, the handle itself is freed by its deleter.)
struct EccodesCheckFailed {
  std::string what;
};

[[noreturn]] void ThrowCheckFailed(const char* message) {
  throw EccodesCheckFailed{message != nullptr ? message : "ecCodes check failed"};
}

void SetUpEccodes() {
  static std::once_flag once;
  std::call_once(once, [] {
    codes_context* ctx = codes_context_get_default();
    codes_grib_multi_support_on(ctx);
    codes_context_set_logging_proc(ctx, QuietLog);
    codes_set_codes_assertion_failed_proc(ThrowCheckFailed);
  });
}

core::Error InvalidTime(const int64_t (&date)[6]) {
  return core::New("reference time " + std::to_string(date[0]) + "-" + std::to_string(date[1]) +
                   "-" + std::to_string(date[2]) + " " + std::to_string(date[3]) + ":" +
                   std::to_string(date[4]) + ":" + std::to_string(date[5]) + " is not a time");
}

// ecCodes keeps what it knows of a file's multi-field messages in one list per context, and
// neither reading a message from a file nor forgetting a file guards that list. Every reader in
// the process goes through this lock for those two calls (decoding values needs no lock).
core::Mutex& FileListLock() {
  static core::Mutex mu;
  return mu;
}

// A date that is no calendar date cannot name a cycle, and is reported rather than turned into
// some other time.
core::Result<core::TimePoint> ReferenceTime(const int64_t (&date)[6]) {
  if (date[0] < 1 || date[0] > 9999 || date[1] < 1 || date[1] > 12 || date[2] < 1 || date[2] > 31 ||
      date[3] < 0 || date[3] > 23 || date[4] < 0 || date[4] > 59 || date[5] < 0 || date[5] > 59) {
    return InvalidTime(date);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(date[0])),
                                        std::chrono::month(static_cast<unsigned>(date[1])),
                                        std::chrono::day(static_cast<unsigned>(date[2]))};
  if (!ymd.ok()) return InvalidTime(date);
  // Nor can one past what the nanosecond clock holds (April 2262): it would overflow.
  const int64_t seconds =
      static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      date[3] * 3600 + date[4] * 60 + date[5];
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return InvalidTime(date);
  return core::TimePoint(std::chrono::seconds(seconds));
}

core::Mutex& HandleLock() {
  static core::Mutex mu;
  return mu;
}

codes_handle* AsHandle(const std::unique_ptr<void, detail::HandleDeleter>& h) {
  return static_cast<codes_handle*>(h.get());
}

}  // namespace

void detail::HandleDeleter::operator()(void* handle) const {
  codes_handle_delete(static_cast<codes_handle*>(handle));
}

core::Result<size_t> Message::Decode(double* out, size_t capacity) const {
  std::vector<unsigned char> scratch;
  return Decode(out, capacity, scratch);
}

core::Result<size_t> Message::Decode(double* out, size_t capacity,
                                     std::vector<unsigned char>& scratch) const {
  const std::string what = "message " + std::to_string(position);
  std::unique_ptr<void, detail::HandleDeleter> own;
  codes_handle* h = AsHandle(handle_);
  if (h == nullptr && file_) {
    if (core::Error err = BuildFieldMessage(*file_, layout_, scratch)) {
      return core::New(what + ": " + err.Text());
    }
    int rc = 0;
    try {
      // The handle reads scratch in place; it is deleted before scratch changes again. ecCodes
      // loads the definitions a message needs on first use into the shared context, guarded by
      // locks of its OpenMP runtime that ThreadSanitizer cannot see; building handles under a
      // lock of our own keeps that visibly ordered, and costs little next to unpacking the values.
      core::MutexLock lock(HandleLock());
      own.reset(codes_handle_new_from_message(codes_context_get_default(), scratch.data(),
                                              scratch.size()));
      if (!own) rc = GRIB_DECODING_ERROR;
    } catch (const EccodesCheckFailed& e) {
      return core::New(what + ": " + e.what);
    }
    if (rc != 0) return core::New(what + ": " + codes_get_error_message(rc));
    h = AsHandle(own);
  }
  if (h == nullptr) return core::New(what + " was released");
  size_t n = capacity;
  int rc = 0;
  try {
    // ecCodes unpacks complex-packed data without checking it against the data section: a field
    // from a broken or hostile server could crash the process. Both kinds of message are checked
    // here, on the bytes ecCodes holds for the field: a message of that field alone, for a field
    // of a multi-field message too.
    const void* encoded = nullptr;
    size_t encoded_size = 0;
    rc = codes_get_message(h, &encoded, &encoded_size);
    if (rc == 0) {
      if (core::Error err = detail::CheckComplexPacking(static_cast<const unsigned char*>(encoded),
                                                        encoded_size, capacity)) {
        return core::New(what + ": decode values: " + err.Text());
      }
      rc = codes_get_double_array(h, "values", out, &n);
    }
  } catch (const EccodesCheckFailed& e) {
    return core::New(what + ": decode values: " + e.what);
  }
  if (rc != 0) return core::New(what + ": decode values: " + codes_get_error_message(rc));
  // For complex packing ecCodes leaves the length as it was given, the capacity; the values it
  // wrote are the message's own count, and what lies beyond them is not the field's. (A walked
  // field whose count its sections leave in doubt has 0 here, and keeps ecCodes' length.)
  return count > 0 ? std::min(n, count) : n;
}

MessageReader::~MessageReader() {
  if (file_ != nullptr) {
    // ecCodes keeps multi-field state per FILE*; a later fopen may reuse the same pointer.
    {
      core::MutexLock lock(FileListLock());
      codes_grib_multi_support_reset_file(codes_context_get_default(), file_);
    }
    std::fclose(file_);
  }
}

MessageReader::MessageReader(MessageReader&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::exchange(other.file_, nullptr)),
      read_(other.read_) {}

core::Result<MessageReader> MessageReader::Open(const std::string& path) {
  SetUpEccodes();
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return core::OSError("open forecast file " + path, errno);
  }
  return MessageReader(path, file);
}

core::Result<std::optional<Message>> MessageReader::Next() {
  try {
    return NextMessage();
  } catch (const EccodesCheckFailed& e) {
    return core::New("decode forecast file " + path_ + ": message " + std::to_string(read_ + 1) +
                     ": " + e.what);
  }
}

core::Result<std::optional<Message>> MessageReader::NextMessage() {
  const int64_t position = read_ + 1;
  auto fail = [&](const std::string& what) -> core::Error {
    return core::New("decode forecast file " + path_ + ": message " + std::to_string(position) +
                     ": " + what);
  };
  int rc = 0;
  std::unique_ptr<void, detail::HandleDeleter> handle;
  {
    core::MutexLock lock(FileListLock());
    handle.reset(codes_handle_new_from_file(codes_context_get_default(), file_, PRODUCT_GRIB, &rc));
  }
  if (!handle) {
    if (rc != 0) return fail(codes_get_error_message(rc));
    if (read_ == 0) {
      // ecCodes skips bytes that do not start a message; a file of nothing else (an error page
      // saved in place of the forecast, say) must not pass for a file without wind fields.
      struct stat st {};
      if (fstat(fileno(file_), &st) == 0 && st.st_size > 0) {
        return core::New("decode forecast file " + path_ + ": no GRIB message in " +
                         std::to_string(st.st_size) + " bytes");
      }
    }
    return std::optional<Message>();
  }
  ++read_;
  codes_handle* h = AsHandle(handle);
  long edition = 0;
  if ((rc = codes_get_long(h, "edition", &edition)) != 0) return fail(codes_get_error_message(rc));
  if (edition != 2) return fail("GRIB edition " + std::to_string(edition) + ", not 2");

  Message m;
  m.position = position;
  long value = 0;
  if ((rc = codes_get_long(h, "productDefinitionTemplateNumber", &value)) != 0) {
    return fail(std::string("product definition template number: ") + codes_get_error_message(rc));
  }
  m.pdt = value;
  // Templates other than 4.0 are skipped by the assembly, and some of them lack these keys.
  if (m.pdt == 0) {
    const std::pair<const char*, int64_t*> keys[] = {
        {"parameterCategory", &m.category},
        {"parameterNumber", &m.number},
        {"typeOfFirstFixedSurface", &m.surface_type},
        {"scaledValueOfFirstFixedSurface", &m.surface_value},
    };
    for (const auto& [key, dst] : keys) {
      if ((rc = codes_get_long(h, key, &value)) != 0) {
        return fail(std::string(key) + ": " + codes_get_error_message(rc));
      }
      *dst = value;
    }
  }
  // Section 1 is the same for every field of a message.
  int64_t date[6] = {};
  const char* const date_keys[6] = {"year", "month", "day", "hour", "minute", "second"};
  for (int i = 0; i < 6; ++i) {
    if ((rc = codes_get_long(h, date_keys[i], &value)) != 0) {
      return fail(std::string("reference time: ") + codes_get_error_message(rc));
    }
    date[i] = value;
  }
  auto reference = ReferenceTime(date);
  if (!reference) return fail(reference.error().Text());
  m.reference = *reference;
  if ((rc = codes_get_size(h, "values", &m.count)) != 0) {
    return fail(std::string("number of values: ") + codes_get_error_message(rc));
  }
  m.handle_ = std::move(handle);
  return std::optional<Message>(std::move(m));
}

core::Result<Message> FieldMessage(std::shared_ptr<const FieldFile> file,
                                   const FieldLayout& field) {
  SetUpEccodes();
  Message m;
  m.position = field.position;
  auto reference = ReferenceTime(field.date);
  if (!reference) {
    return core::New("decode forecast file " + file->path() + ": message " +
                     std::to_string(field.position) + ": " + reference.error().Text());
  }
  m.reference = *reference;
  m.pdt = field.pdt;
  m.category = field.category;
  m.number = field.number;
  m.surface_type = field.surface_type;
  m.surface_value = field.surface_value;
  m.count = field.count < 0 ? 0 : static_cast<size_t>(field.count);
  m.layout_ = field;
  m.file_ = std::move(file);
  return m;
}

core::Result<core::TimePoint> FirstReferenceTime(const std::string& path) {
  auto reader = MessageReader::Open(path);
  if (!reader) return reader.error();
  auto first = reader->Next();
  if (!first) return first.error();
  if (!first->has_value()) return core::New("forecast file " + path + " holds no GRIB message");
  return (*first)->reference;
}

}  // namespace velmora::grib::decode
