#include "pkg/core/work_pool.h"

#include <algorithm>
#include <atomic>

#include "pkg/core/system.h"

namespace velmora::core {

struct WorkPool::Loop {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  std::atomic<size_t> next{0};  // the first item nobody has claimed
  Mutex mu;
  size_t done GUARDED_BY(mu) = 0;  // items that have returned
  CondVar finished;
};

WorkPool::WorkPool(int threads, int nice) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, nice] { Run(nice); });
}

WorkPool::~WorkPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::RunItems(Loop& loop, size_t first) {
  const size_t last = std::min(loop.n, first + loop.chunk);
  for (size_t i = first; i < last; ++i) (*loop.fn)(i);
  // Counted under the loop's lock: its caller sees the last count only once this thread has let
  // go of the loop, which may be gone as soon as the lock is released.
  MutexLock lock(loop.mu);
  loop.done += last - first;
  if (loop.done == loop.n) loop.finished.SignalAll();
}

void WorkPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Loop loop;
  loop.fn = &fn;
  loop.n = n;
  // Chunks small enough that every thread gets some and concurrent loops take turns often, large
  // enough that claiming them costs nothing next to the items.
  const size_t workers = threads_.size() + 1;
  loop.chunk = std::max<size_t>(1, n / (workers * 4));
  if (!threads_.empty() && n > 1) {
    {
      MutexLock lock(mu_);
      loops_.push_back(&loop);
    }
    work_.SignalAll();
  }
  for (size_t first; (first = loop.next.fetch_add(loop.chunk)) < n;) RunItems(loop, first);
  {
    MutexLock lock(mu_);
    loops_.erase(std::remove(loops_.begin(), loops_.end(), &loop), loops_.end());
  }
  // Pool threads may still be running chunks they claimed; the loop lives on this stack until
  // the last of them has counted its items.
  MutexLock lock(loop.mu);
  loop.finished.Wait(loop.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return loop.done == loop.n; });
}

void WorkPool::Run(int nice) {
  LowerThreadPriority(nice);
  for (;;) {
    Loop* loop = nullptr;
    size_t first = 0;
    {
      MutexLock lock(mu_);
      work_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !loops_.empty(); });
      if (stopping_) return;
      loop = loops_[turn_++ % loops_.size()];
      // Claimed under mu_: a loop leaves the list under mu_ once its caller has claimed past the
      // end, so a chunk claimed here keeps its caller waiting until it is counted, and a claim
      // that comes too late touches nothing afterwards.
      first = loop->next.fetch_add(loop->chunk);
      if (first >= loop->n) {
        loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
        continue;
      }
    }
    RunItems(*loop, first);
  }
}

}  // namespace velmora::core
