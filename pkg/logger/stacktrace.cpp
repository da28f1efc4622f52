// One libbacktrace state for the whole process: Boost's default gives every thread its own,
// which re-reads the debug information on each new thread. The state is not thread-safe, so all
// symbolization below runs under one mutex; the cache keeps that off the steady-state path.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC

#include "pkg/logger/stacktrace.h"

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "pkg/logger/encoder.h"

namespace velmora::logger {
namespace {

constexpr size_t kMaxFrames = 64;
// Frames inside this file and the logging operation that may sit above the caller's frame.
constexpr size_t kMaxOwnFrames = 16;

class FrameCache {
 public:
  // Appends the encoded frame (JSON-escaped, without quotes) for the return address pc.
  void Append(std::string& out, uintptr_t pc) {
    {
      std::shared_lock lock(mu_);
      auto it = frames_.find(pc);
      if (it != frames_.end()) {
        out += it->second;
        return;
      }
    }
    std::string frame = Symbolize(pc);
    out += frame;
    std::unique_lock lock(mu_);
    frames_.emplace(pc, std::move(frame));
  }

  std::mutex& symbolize_mu() { return symbolize_mu_; }

 private:
  std::string Symbolize(uintptr_t pc) {
    // A return address points past the call; one byte back lies inside the call instruction,
    // which gives the line of the call rather than of the next statement.
    const boost::stacktrace::frame frame(reinterpret_cast<const void*>(pc - 1));
    std::lock_guard lock(symbolize_mu_);
    std::string name = frame.name();
    std::string file = frame.source_file();
    const size_t line = frame.source_line();
    if (name.empty()) {
      char buf[2 + 16];
      buf[0] = '0';
      buf[1] = 'x';
      auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, pc, 16);
      name.assign(buf, end);
    }
    if (file.empty()) file = "??";
    std::string out;
    AppendJSONStringBody(out, name);
    out += "\\n\\t";
    AppendJSONStringBody(out, file);
    out += ':';
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line);
    out.append(digits, end);
    return out;
  }

  std::shared_mutex mu_;
  std::unordered_map<uintptr_t, std::string> frames_;
  std::mutex symbolize_mu_;
};

FrameCache& Cache() {
  static FrameCache* cache = new FrameCache();  // never destroyed: exiting threads may log
  return *cache;
}

}  // namespace

void AppendStacktrace(std::string& out, const void* from) {
  const void* pcs[kMaxFrames + kMaxOwnFrames + 1];
  size_t n = boost::stacktrace::safe_dump_to(0, pcs, sizeof pcs);
  while (n > 0 && pcs[n - 1] == nullptr) --n;
  size_t first = 0;
  while (first < n && first < kMaxOwnFrames && pcs[first] != from) ++first;
  if (first == n || pcs[first] != from) first = 0;
  const size_t last = std::min(n, first + kMaxFrames);

  FrameCache& cache = Cache();
  out += '"';
  for (size_t i = first; i < last; ++i) {
    if (i != first) out += "\\n";
    cache.Append(out, reinterpret_cast<uintptr_t>(pcs[i]));
  }
  out += '"';
}

void WarmStacktraces() {
  // On the calling thread: a helper thread would hold the symbolizer's lock just when a failing
  // start needs it, and a process forked meanwhile would inherit that lock held.
  std::string scratch;
  AppendStacktrace(scratch, nullptr);
}

void Symbolizing(const std::function<void()>& f) {
  std::lock_guard lock(Cache().symbolize_mu());
  f();
}

}  // namespace velmora::logger
