#include "pkg/logger/detail/frame_table.h"

#include <utility>

namespace velmora::logger::detail {
namespace {

constexpr int kInitialBits = 10;  // 1024 slots: a service's frames rarely fill half of them

}  // namespace

FrameTable::FrameTable() {
  generations_.push_back(std::make_unique<Slots>(kInitialBits));
  current_.store(generations_.back().get(), std::memory_order_release);
}

size_t FrameTable::Home(const Slots& s, uintptr_t pc) {
  // Fibonacci hashing: return addresses differ mostly in their middle bits.
  return static_cast<size_t>((uint64_t{pc} * 0x9E3779B97F4A7C15ull) >> (64 - s.bits));
}

const std::string* FrameTable::Find(uintptr_t pc) const {
  const Slots& s = *current_.load(std::memory_order_acquire);
  const size_t mask = (size_t{1} << s.bits) - 1;
  for (size_t i = Home(s, pc);; i = (i + 1) & mask) {
    const uintptr_t at = s.slot[i].pc.load(std::memory_order_acquire);
    if (at == pc) return s.slot[i].frame.load(std::memory_order_relaxed);
    if (at == 0) return nullptr;
  }
}

void FrameTable::Put(Slots& s, uintptr_t pc, const std::string* frame) {
  const size_t mask = (size_t{1} << s.bits) - 1;
  size_t i = Home(s, pc);
  while (s.slot[i].pc.load(std::memory_order_relaxed) != 0) i = (i + 1) & mask;
  s.slot[i].frame.store(frame, std::memory_order_relaxed);
  s.slot[i].pc.store(pc, std::memory_order_release);
}

const std::string* FrameTable::Insert(uintptr_t pc, std::string frame) {
  if (const std::string* kept = Find(pc)) return kept;
  Slots* s = current_.load(std::memory_order_relaxed);
  if ((frames_.size() + 1) * 2 > (size_t{1} << s->bits)) {
    auto bigger = std::make_unique<Slots>(s->bits + 1);
    const size_t n = size_t{1} << s->bits;
    for (size_t i = 0; i < n; ++i) {
      const uintptr_t at = s->slot[i].pc.load(std::memory_order_relaxed);
      if (at != 0) Put(*bigger, at, s->slot[i].frame.load(std::memory_order_relaxed));
    }
    s = bigger.get();
    generations_.push_back(std::move(bigger));
    current_.store(s, std::memory_order_release);
  }
  const std::string* kept = &frames_.emplace_back(std::move(frame));
  Put(*s, pc, kept);
  return kept;
}

}  // namespace velmora::logger::detail
