#include "pkg/logger/detail/sampler.h"

#include <functional>
#include <limits>

namespace velmora::logger::detail {
namespace {

constexpr int64_t kWindowTicks = 1000;  // one second in milliseconds
constexpr int64_t kNanosPerTick = 1'000'000;
// Ticks are counted from half the tick range before the logger was built, so that the clock may
// step back (or forward) by years without leaving the range.
constexpr int64_t kOriginOffsetTicks = int64_t{1} << 39;

}  // namespace

Sampler::Sampler(core::TimePoint start) : slots_(new std::atomic<uint64_t>[kSlots]) {
  constexpr int64_t kOffsetNs = kOriginOffsetTicks * kNanosPerTick;
  const int64_t ns = start.time_since_epoch().count();
  origin_ns_ = ns > std::numeric_limits<int64_t>::min() + kOffsetNs
                   ? ns - kOffsetNs
                   : std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < kSlots; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

uint64_t Sampler::Tick(core::TimePoint now) const {
  const int64_t ns = now.time_since_epoch().count();
  if (ns <= origin_ns_) return 0;
  // ns > origin_ns_, so the difference fits in 64 unsigned bits even when ns - origin_ns_ would
  // overflow a signed one.
  const uint64_t tick =
      (static_cast<uint64_t>(ns) - static_cast<uint64_t>(origin_ns_)) / kNanosPerTick;
  return tick < kTickLimit ? tick : kTickLimit;
}

bool Sampler::InWindow(uint64_t slot, uint64_t tick) {
  if ((slot & kCountMask) == 0) return false;  // never used
  const int64_t elapsed = static_cast<int64_t>(tick) - static_cast<int64_t>(slot >> kCountBits);
  // Threads read the clock before they reach the counter, so one may arrive with a time a little
  // before the window that another has just opened: that still belongs to the window. A larger
  // step back of the clock starts a new window rather than stretching the old one.
  return elapsed < kWindowTicks && elapsed > -kWindowTicks;
}

uint64_t Sampler::Restart(std::atomic<uint64_t>& slot, uint64_t tick) {
  uint64_t cur = slot.load(std::memory_order_relaxed);
  for (;;) {
    if (InWindow(cur, tick)) {
      // Another thread opened the window meanwhile: count this entry in it.
      if ((cur & kCountMask) >= kCountLimit) return kCountLimit + 1;
      if (slot.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
        return (cur & kCountMask) + 1;
      }
    } else if (slot.compare_exchange_weak(cur, (tick << kCountBits) | 1,
                                          std::memory_order_relaxed)) {
      return 1;
    }
  }
}

bool Sampler::Allow(Level level, std::string_view msg, core::TimePoint now) {
  const uint64_t tick = Tick(now);
  uint64_t h = std::hash<std::string_view>{}(msg);
  h ^= static_cast<uint64_t>(static_cast<uint8_t>(level)) * 0x9E3779B97F4A7C15ull;
  h *= 0x9E3779B97F4A7C15ull;
  std::atomic<uint64_t>& slot = slots_[h >> (64 - 12)];
  static_assert(kSlots == 1u << 12);

  // The common case is one add; an add that lands on an ended window is undone by the restart,
  // which replaces the whole word.
  const uint64_t old = slot.fetch_add(1, std::memory_order_relaxed);
  uint64_t n;
  if (InWindow(old, tick)) {
    n = (old & kCountMask) + 1;
    if (n > kCountLimit) {
      slot.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
  } else {
    n = Restart(slot, tick);
  }
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace velmora::logger::detail
