#pragma once
// MemoryBudget: the bytes that every connection of a listener together may hold in request
// buffers (read buffers, header fields, bodies), kept as one atomic counter. A few hundred slow
// senders could otherwise hold a megabyte each for the whole request time limit; with the budget
// spent, a connection that needs more is refused instead, and the memory of the process stays
// bounded.
//
// MemoryAccount: one holder's share of a budget (a connection, a worker's spare buffers). It
// remembers what it has taken and gives it back when it ends. Its first `allowance` bytes are
// granted even when the budget is spent, so that ordinary small requests keep being served while
// large ones are refused; they are counted all the same.
//
// MemoryBudget is safe for concurrent use without external synchronization. A MemoryAccount is
// used by one thread; its budget must outlive it.

#include <atomic>
#include <cstddef>

namespace velmora::transport {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  // Only accounts draw on a budget: each remembers what it took and gives it all back when it
  // ends, so the count is always what the live accounts hold.
  friend class MemoryAccount;

  // Takes n bytes when they fit under the limit; takes nothing and returns false otherwise.
  bool TryTake(size_t n);
  // Takes n bytes whether they fit or not.
  void Take(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back n bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class MemoryAccount {
 public:
  MemoryAccount(MemoryBudget& budget, size_t allowance) : budget_(budget), allowance_(allowance) {}
  ~MemoryAccount() { budget_.Give(held_); }
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Asks to hold `held` bytes in all before an allocation. Granted when that is no more than the
  // account holds now, within the allowance, or when the budget has room for the difference;
  // then the account holds `held` and the result is true. Otherwise nothing changes.
  bool Reserve(size_t held);
  // Makes the account hold exactly `held` bytes, whatever the budget says: the true count after
  // memory has changed hands or sizes.
  void Settle(size_t held);
  // True when the account is within its allowance or the budget within its limit.
  bool Within() const { return held_ <= allowance_ || budget_.used() <= budget_.limit(); }
  // Hands n of the bytes this account holds to other without touching the budget: the memory
  // itself changes hands (a buffer given to a worker's stash and taken back).
  void MoveTo(MemoryAccount& other, size_t n);

  size_t held() const { return held_; }

 private:
  MemoryBudget& budget_;
  const size_t allowance_;
  size_t held_ = 0;
};

}  // namespace velmora::transport
