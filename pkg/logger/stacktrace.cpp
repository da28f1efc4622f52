// Boost.Stacktrace is configured as everywhere in the process (one libbacktrace state, see
// Symbolizing), although only its capture is used here: its inline functions must read the same
// in every file.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC

#include "pkg/logger/stacktrace.h"

#include <pthread.h>

#include <algorithm>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/logger/detail/encoder.h"
#include "pkg/logger/detail/frame_table.h"
#include "pkg/logger/detail/symbolizer.h"

namespace velmora::logger {
namespace {

constexpr size_t kMaxFrames = 64;
// Frames inside this file and the logging operation that may sit above the caller's frame.
constexpr size_t kMaxOwnFrames = 16;
constexpr size_t kMaxCaptured = kMaxFrames + kMaxOwnFrames + 1;

// The process's symbolizer and the frames it has encoded (JSON-escaped, without quotes), by
// return address. Every address is symbolized once per process; the table only grows, and what
// the symbolizer read for a batch of new addresses is given back as soon as they are encoded.
class FrameCache {
 public:
  FrameCache();

  // Appends the encoded frames of the return addresses pcs[0 .. n), n <= kMaxCaptured,
  // separated by "\n" (escaped).
  void AppendFrames(std::string& out, const void* const* pcs, size_t n) EXCLUDES(symbolize_mu_);

  // Encodes and keeps every one of the return addresses pcs[0 .. n) not encoded yet.
  void Add(const void* const* pcs, size_t n) EXCLUDES(symbolize_mu_);

  core::Mutex& symbolize_mu() { return symbolize_mu_; }

 private:
  // Looks the addresses up; found[i] is null for each one not encoded yet. Returns how many.
  size_t Lookup(const void* const* pcs, size_t n, const std::string** found) const;
  std::string Encode(uintptr_t pc) REQUIRES(symbolize_mu_);

  // A process forked while a thread symbolizes would inherit the lock held and the symbolizer
  // half-way through reading a module: fork waits for the lock instead. The table needs nothing:
  // its readers take no lock and its writers hold this one.
  static void LockForFork() NO_THREAD_SAFETY_ANALYSIS;
  static void UnlockAfterFork() NO_THREAD_SAFETY_ANALYSIS;

  core::Mutex symbolize_mu_;
  detail::Symbolizer symbolizer_ GUARDED_BY(symbolize_mu_);
  // Read without a lock; written only with symbolize_mu_ held.
  detail::FrameTable frames_;
};

FrameCache& Cache() {
  static FrameCache* cache = new FrameCache();  // never destroyed: exiting threads may log
  return *cache;
}

FrameCache::FrameCache() { pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork); }

void FrameCache::LockForFork() { Cache().symbolize_mu_.lock(); }

void FrameCache::UnlockAfterFork() { Cache().symbolize_mu_.unlock(); }

size_t FrameCache::Lookup(const void* const* pcs, size_t n, const std::string** found) const {
  size_t missing = 0;
  for (size_t i = 0; i < n; ++i) {
    found[i] = frames_.Find(reinterpret_cast<uintptr_t>(pcs[i]));
    missing += found[i] == nullptr;
  }
  return missing;
}

void FrameCache::Add(const void* const* pcs, size_t n) {
  core::MutexLock lock(symbolize_mu_);
  // Under the lock, so that addresses another thread has just encoded are not encoded twice.
  std::vector<uintptr_t> fresh;
  for (size_t i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
    if (frames_.Find(pc) == nullptr && std::find(fresh.begin(), fresh.end(), pc) == fresh.end()) {
      fresh.push_back(pc);
    }
  }
  if (fresh.empty()) return;
  std::vector<std::string> encoded;
  encoded.reserve(fresh.size());
  for (uintptr_t pc : fresh) encoded.push_back(Encode(pc));
  // Kept before the modules are given back, which takes a few milliseconds: a thread that looks
  // the same addresses up meanwhile finds them without waiting for the lock.
  for (size_t i = 0; i < fresh.size(); ++i) frames_.Insert(fresh[i], std::move(encoded[i]));
  symbolizer_.Release();
}

void FrameCache::AppendFrames(std::string& out, const void* const* pcs, size_t n) {
  const std::string* found[kMaxCaptured];
  if (Lookup(pcs, n, found) > 0) {
    Add(pcs, n);
    Lookup(pcs, n, found);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += "\\n";
    out += *found[i];
  }
}

std::string FrameCache::Encode(uintptr_t pc) {
  // A return address points past the call; one byte back lies inside the call instruction,
  // which gives the line of the call rather than of the next statement.
  detail::SourceFrame frame = symbolizer_.Symbolize(pc - 1);
  if (frame.function.empty()) {
    char buf[2 + 16];
    buf[0] = '0';
    buf[1] = 'x';
    auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, pc, 16);
    frame.function.assign(buf, end);
  }
  if (frame.file.empty()) frame.file = "??";
  std::string out;
  detail::AppendJSONStringBody(out, frame.function);
  out += "\\n\\t";
  detail::AppendJSONStringBody(out, frame.file);
  out += ':';
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, frame.line);
  out.append(digits, end);
  return out;
}

// The count of return addresses that safe_dump_to wrote, without its trailing null entries.
size_t Captured(const void* const* pcs, size_t n) {
  while (n > 0 && pcs[n - 1] == nullptr) --n;
  return n;
}

}  // namespace

void AppendStacktrace(std::string& out, const void* from) {
  const void* pcs[kMaxCaptured];
  const size_t n = Captured(pcs, boost::stacktrace::safe_dump_to(0, pcs, sizeof pcs));
  size_t first = 0;
  while (first < n && first < kMaxOwnFrames && pcs[first] != from) ++first;
  if (first == n || pcs[first] != from) first = 0;
  const size_t last = std::min(n, first + kMaxFrames);

  out += '"';
  Cache().AppendFrames(out, pcs + first, last - first);
  out += '"';
}

void WarmStacktraces() {
  // The starting thread's frames, taken now: below the caller they hold the program's entry,
  // which every entry written from this thread shares.
  auto pcs = std::make_shared<std::vector<const void*>>(2 * kMaxCaptured);
  const size_t n = boost::stacktrace::safe_dump_to(0, pcs->data(), kMaxCaptured * sizeof(void*));
  pcs->resize(Captured(pcs->data(), n));
  try {
    std::thread([pcs] {
      // This thread's own stack ends in the frames that start every thread. Both stacks go in
      // one batch, which reads each module once.
      const size_t starting = pcs->size();
      pcs->resize(starting + kMaxCaptured);
      const size_t own =
          boost::stacktrace::safe_dump_to(0, pcs->data() + starting, kMaxCaptured * sizeof(void*));
      pcs->resize(starting + Captured(pcs->data() + starting, own));
      Cache().Add(pcs->data(), pcs->size());
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first error entry reads what it needs itself.
  }
}

void Symbolizing(const std::function<void()>& f) {
  core::MutexLock lock(Cache().symbolize_mu());
  f();
}

}  // namespace velmora::logger
