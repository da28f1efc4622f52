#pragma once
// A counting semaphore with weights whose wait honours a context (Go's x/sync/semaphore).
// Safe for concurrent use.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pkg/core/context.h"

namespace velmora::core {

class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n units are free or ctx is done; waiters are served in arrival order. Returns
  // empty on success, else ctx.Err() and takes nothing. A context that is done already fails at
  // once.
  Error Acquire(const Context& ctx, int64_t n = 1);
  // Takes n units if they are free now.
  bool TryAcquire(int64_t n = 1);
  // Gives back n units taken before.
  void Release(int64_t n = 1);

 private:
  void SkipCancelled();

  const int64_t size_;
  int64_t used_ = 0;
  int64_t waiting_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::vector<uint64_t> cancelled_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace velmora::core
