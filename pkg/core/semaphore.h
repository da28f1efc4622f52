#pragma once
// A counting semaphore of size units, taken n at a time, whose wait ends when a context is done,
// so that a cancelled caller leaves the queue. Safe for concurrent use.

#include <cstdint>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"

namespace velmora::core {

class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n units are free or ctx is done; waiters are served in arrival order. Returns
  // empty on success, else ctx.Err() and takes nothing. A context that is done already fails at
  // once.
  Error Acquire(const Context& ctx, int64_t n = 1) EXCLUDES(mu_);
  // Takes n units if they are free now.
  bool TryAcquire(int64_t n = 1) EXCLUDES(mu_);
  // Gives back n units taken before.
  void Release(int64_t n = 1) EXCLUDES(mu_);

 private:
  void SkipCancelled() REQUIRES(mu_);

  const int64_t size_;
  Mutex mu_;
  CondVar cv_;
  int64_t used_ GUARDED_BY(mu_) = 0;
  int64_t waiting_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  uint64_t serving_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> cancelled_ GUARDED_BY(mu_);
};

}  // namespace velmora::core
