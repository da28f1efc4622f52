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
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/logger/encoder.h"
#include "pkg/logger/symbolizer.h"

namespace velmora::logger {
namespace {

constexpr size_t kMaxFrames = 64;
// Frames inside this file and the logging operation that may sit above the caller's frame.
constexpr size_t kMaxOwnFrames = 16;
constexpr size_t kMaxCaptured = kMaxFrames + kMaxOwnFrames + 1;

// std::shared_mutex with the thread-safety attributes, for the table that every error entry
// reads and few write.
class VELMORA_THREAD_ANNOTATION(capability("mutex")) SharedMutex {
 public:
  void lock() VELMORA_THREAD_ANNOTATION(acquire_capability()) { mu_.lock(); }
  void unlock() VELMORA_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }
  void lock_shared() VELMORA_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void unlock_shared() VELMORA_THREAD_ANNOTATION(release_shared_capability()) {
    mu_.unlock_shared();
  }
  // In the child of a fork made while the parent's thread held the lock: a read-write lock
  // remembers its writer's thread id, which the child's thread does not have, so the lock is
  // made anew instead of unlocked.
  void RenewInChild() { new (&mu_) std::shared_mutex(); }

 private:
  std::shared_mutex mu_;
};

// The process's symbolizer and the frames it has encoded (JSON-escaped, without quotes), by
// return address. Every address is symbolized once per process; the table only grows, and what
// the symbolizer read for a batch of new addresses is given back as soon as they are encoded.
class FrameCache {
 public:
  FrameCache();

  // Appends the encoded frames of the return addresses pcs[0 .. n), n <= kMaxCaptured,
  // separated by "\n" (escaped).
  void AppendFrames(std::string& out, const void* const* pcs, size_t n)
      EXCLUDES(frames_mu_, symbolize_mu_);

  // Encodes and keeps every one of the return addresses pcs[0 .. n) not encoded yet.
  void Add(const void* const* pcs, size_t n) EXCLUDES(frames_mu_, symbolize_mu_);

  core::Mutex& symbolize_mu() { return symbolize_mu_; }

 private:
  // Looks the addresses up; found[i] is null for each one not encoded yet. Returns how many.
  size_t Lookup(const void* const* pcs, size_t n, const std::string** found) EXCLUDES(frames_mu_);
  std::string Encode(uintptr_t pc) REQUIRES(symbolize_mu_);

  // A process forked while a thread symbolizes or reads the table would inherit the locks held
  // and the symbolizer half-way through reading a module: fork waits for both to be free.
  static void LockForFork() NO_THREAD_SAFETY_ANALYSIS;
  static void UnlockInParent() NO_THREAD_SAFETY_ANALYSIS;
  static void UnlockInChild() NO_THREAD_SAFETY_ANALYSIS;

  SharedMutex frames_mu_;
  std::unordered_map<uintptr_t, std::string> frames_ GUARDED_BY(frames_mu_);
  // Taken before frames_mu_ where both are held.
  core::Mutex symbolize_mu_;
  Symbolizer symbolizer_ GUARDED_BY(symbolize_mu_);
};

FrameCache& Cache() {
  static FrameCache* cache = new FrameCache();  // never destroyed: exiting threads may log
  return *cache;
}

FrameCache::FrameCache() { pthread_atfork(LockForFork, UnlockInParent, UnlockInChild); }

void FrameCache::LockForFork() {
  FrameCache& c = Cache();
  c.symbolize_mu_.lock();
  c.frames_mu_.lock();
}

void FrameCache::UnlockInParent() {
  FrameCache& c = Cache();
  c.frames_mu_.unlock();
  c.symbolize_mu_.unlock();
}

void FrameCache::UnlockInChild() {
  FrameCache& c = Cache();
  c.frames_mu_.RenewInChild();
  c.symbolize_mu_.unlock();
}

size_t FrameCache::Lookup(const void* const* pcs, size_t n, const std::string** found) {
  size_t missing = 0;
  frames_mu_.lock_shared();
  for (size_t i = 0; i < n; ++i) {
    auto it = frames_.find(reinterpret_cast<uintptr_t>(pcs[i]));
    // The table's values never change or move once inserted, so they may be read unlocked.
    found[i] = it != frames_.end() ? &it->second : nullptr;
    missing += found[i] == nullptr;
  }
  frames_mu_.unlock_shared();
  return missing;
}

void FrameCache::Add(const void* const* pcs, size_t n) {
  core::MutexLock lock(symbolize_mu_);
  std::vector<std::pair<uintptr_t, std::string>> fresh;
  {
    // Under the symbolizer's lock, so that addresses another thread has just encoded are not
    // encoded twice.
    frames_mu_.lock_shared();
    for (size_t i = 0; i < n; ++i) {
      const auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
      if (frames_.count(pc) == 0 &&
          std::none_of(fresh.begin(), fresh.end(), [pc](const auto& f) { return f.first == pc; })) {
        fresh.emplace_back(pc, std::string());
      }
    }
    frames_mu_.unlock_shared();
  }
  if (fresh.empty()) return;
  for (auto& [pc, frame] : fresh) frame = Encode(pc);
  symbolizer_.Release();
  frames_mu_.lock();
  for (auto& [pc, frame] : fresh) frames_.emplace(pc, std::move(frame));
  frames_mu_.unlock();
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
  SourceFrame frame = symbolizer_.Symbolize(pc - 1);
  if (frame.function.empty()) {
    char buf[2 + 16];
    buf[0] = '0';
    buf[1] = 'x';
    auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, pc, 16);
    frame.function.assign(buf, end);
  }
  if (frame.file.empty()) frame.file = "??";
  std::string out;
  AppendJSONStringBody(out, frame.function);
  out += "\\n\\t";
  AppendJSONStringBody(out, frame.file);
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
