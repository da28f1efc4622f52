#include "pkg/core/semaphore.h"

namespace velmora::core {

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  mu_.lock();
  if (Error err = ctx.Err()) {
    mu_.unlock();
    return err;
  }
  if (used_ + n <= size_ && waiting_ == 0) {
    used_ += n;
    mu_.unlock();
    return {};
  }
  // Waiters are served first come, first served: a ticket fixes each one's place.
  const uint64_t ticket = next_ticket_++;
  ++waiting_;
  // Registered without holding mu_: AfterFunc runs the callback at once on a done context.
  mu_.unlock();
  auto stop = AfterFunc(ctx, [this] {
    MutexLock inner(mu_);
    cv_.SignalAll();
  });
  mu_.lock();
  Error err;
  for (;;) {
    if (ticket == serving_ && used_ + n <= size_) {
      used_ += n;
      break;
    }
    if ((err = ctx.Err())) break;
    cv_.Wait(mu_);
  }
  --waiting_;
  if (err) {
    // Give our place up: later tickets would otherwise wait behind us for ever.
    cancelled_.push_back(ticket);
  } else {
    ++serving_;
  }
  SkipCancelled();
  cv_.SignalAll();
  mu_.unlock();
  stop();
  return err;
}

void Semaphore::SkipCancelled() {
  for (bool advanced = true; advanced;) {
    advanced = false;
    for (auto it = cancelled_.begin(); it != cancelled_.end(); ++it) {
      if (*it == serving_) {
        cancelled_.erase(it);
        ++serving_;
        advanced = true;
        break;
      }
    }
  }
}

bool Semaphore::TryAcquire(int64_t n) {
  MutexLock lock(mu_);
  if (used_ + n <= size_ && waiting_ == 0) {
    used_ += n;
    return true;
  }
  return false;
}

void Semaphore::Release(int64_t n) {
  MutexLock lock(mu_);
  used_ -= n;
  cv_.SignalAll();
}

}  // namespace velmora::core
