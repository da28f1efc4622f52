#include "internal/transport/rest/memory_budget.h"

#include <algorithm>

namespace velmora::transport {

bool MemoryBudget::TryTake(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool MemoryAccount::Reserve(size_t held) {
  if (held <= held_) return true;
  const size_t more = held - held_;
  if (held <= allowance_) {
    budget_.Take(more);
  } else if (!budget_.TryTake(more)) {
    return false;
  }
  held_ = held;
  return true;
}

void MemoryAccount::Settle(size_t held) {
  if (held > held_) {
    budget_.Take(held - held_);
  } else if (held < held_) {
    budget_.Give(held_ - held);
  }
  held_ = held;
}

void MemoryAccount::MoveTo(MemoryAccount& other, size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  other.held_ += n;
}

}  // namespace velmora::transport
