#include "pkg/logger/detail/output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "pkg/core/system.h"

namespace velmora::logger::detail {
namespace {

// Attempts at the output lock before a writer sleeps on it. The lock is held for one write(2) of
// a line, a few microseconds, so a writer that finds it taken nearly always gets it by spinning
// that long; sleeping instead costs a futex wait and a wake-up, which on a busy server (and on a
// virtual CPU above all) is many times the wait itself and lands on the request being served.
constexpr int kSpinsBeforeSleep = 4096;

void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Holds a Mutex from construction to destruction, spinning on it a while before sleeping.
class SCOPED_CAPABILITY SpinningLock {
 public:
  explicit SpinningLock(core::Mutex& mu) ACQUIRE(mu) : mu_(mu) {
    for (int i = 0; i < kSpinsBeforeSleep; ++i) {
      if (mu_.try_lock()) return;
      CPURelax();
    }
    mu_.lock();
  }
  ~SpinningLock() RELEASE() { mu_.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  core::Mutex& mu_;
};

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return EIO;  // no progress and no reason: give up rather than spin
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the descriptor non-blocking; wait as a blocking write would.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return errno;
  }
  return 0;
}

void Output::WriteLine(std::string_view line) {
  SpinningLock lock(mu_);
  const int err = WriteAll(fd_, line);
  if (err == 0) return;
  std::string report = "logger: failed to write a log entry: ";
  report += core::ErrnoText(err);
  report += '\n';
  WriteAll(error_fd_, report);
}

void Output::ReportFailure(std::string_view line) {
  core::MutexLock lock(mu_);
  WriteAll(error_fd_, line);
}

core::Error Output::Sync() {
  core::MutexLock lock(mu_);
  if (::fsync(fd_) == 0) return {};
  const int err = errno;
  if (err == EINVAL || err == EROFS || err == ENOTSUP) return {};
  return core::New("logger: sync: " + core::ErrnoText(err));
}

}  // namespace velmora::logger::detail
