#pragma once
// WorkPool: a fixed set of threads that share the items of loops among themselves and the threads
// that run the loops, for work split into many small, independent items (the members of one
// ensemble, say) that several callers may bring at once.
//
// ForEach(n, fn) runs fn(0) ... fn(n - 1) and returns when all have returned. The caller works on
// its own loop too, so a loop finishes even while every pool thread is busy with other loops, and
// loops of concurrent callers are served in turn, a chunk of items at a time, so that a large one
// does not hold up a small one until it is done. The pool's threads may run at a lower priority
// (a higher nice value) than the rest of the process, so that short requests served elsewhere get
// the CPU first while loops run.
//
// ForEach may be called from any number of threads at once, but not from within fn. The
// destructor must not run while a ForEach is in progress.

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"

namespace velmora::core {

class WorkPool {
 public:
  // threads: the pool's own threads (at least 0: then every loop runs on its caller alone);
  // nice: added to their nice value (0 keeps it; the process's own never changes).
  WorkPool(int threads, int nice);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void ForEach(size_t n, const std::function<void(size_t)>& fn) EXCLUDES(mu_);

  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  struct Loop;

  void Run(int nice) EXCLUDES(mu_);
  // Runs the chunk of loop's items that starts at first, then counts it.
  static void RunItems(Loop& loop, size_t first);

  Mutex mu_;
  CondVar work_;
  std::vector<Loop*> loops_ GUARDED_BY(mu_);  // with items left to claim
  size_t turn_ GUARDED_BY(mu_) = 0;           // the loop a pool thread serves next
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::core
