/*
 * Keeps a logger's output in an anonymous memory file and hands it back as parsed JSON. The
 * constructor gives the file's descriptor to the logger; each read scans the file again from
 * offset 0 through Entries, on which the message readers build, so nothing is cached between
 * calls.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>

namespace velmora::support {
namespace {

logger::Logger NewLogger(int fd) {
  logger::Options options;
  options.min_level = logger::Level::kDebug;
  options.fd = fd;
  options.sampling = false;
  options.stacktrace = false;
  core::Result<logger::Logger> made = logger::Logger::New(options);
  EXPECT_TRUE(made.ok()) << made.error().Text();
  // EXPECT_TRUE records a failure and carries on, so a logger must be returned even when New
  // failed.
  return made.ok() ? *made : logger::Logger::Nop();
}

}  // namespace

LogCapture::LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)), logger_(NewLogger(fd_)) {}

LogCapture::~LogCapture() { close(fd_); }

std::vector<JsonValue> LogCapture::Entries() const {
  std::string text;
  char buf[4096];
  // pread takes its own offset and leaves the descriptor's file position where it was.
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  std::vector<JsonValue> out;
  // A last line still without its newline is left out.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::optional<JsonValue> v = JsonValue::Parse(line);
    EXPECT_TRUE(v.has_value() && v->IsObject()) << line;
    // Valid JSON that is not an object fails the test but stays in the result.
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<JsonValue> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<JsonValue> out;
  for (JsonValue& e : Entries()) {
    if (e.StringAt("msg") == msg) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const JsonValue& e : Entries()) out.push_back(e.StringAt("msg"));
  return out;
}

std::vector<std::string> LogCapture::FieldKeys(const JsonValue& entry) {
  std::vector<std::string> keys;
  for (const std::string& k : entry.Keys()) {
    if (k != "level" && k != "ts" && k != "caller" && k != "msg" && k != "stacktrace") {
      keys.push_back(k);
    }
  }
  return keys;
}

}  // namespace velmora::support
