#pragma once
// Rate sampling of log entries: per level and message, in windows of one second that start at
// the first entry counted in them, the first 100 entries are written, then every 100th (the
// 200th, the 300th, ...).
//
// The counters live in a fixed table of atomics indexed by a hash of the level and the message,
// so two messages may share a counter; that only ever drops entries beyond the rate above.
// Deciding costs a hash and one atomic add and never allocates. Safe for concurrent use.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/logger/logger.h"

namespace velmora::logger::detail {

class Sampler {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;

  // start: the clock's reading when the logger is built; times are kept relative to it.
  explicit Sampler(core::TimePoint start);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Counts one entry of (level, msg) at now. True when the entry is to be written.
  bool Allow(Level level, std::string_view msg, core::TimePoint now);

 private:
  // A slot packs the window's start, in milliseconds on the logger's own scale, above a count
  // of the entries in that window, so that one atomic word holds both and a window restart can
  // never be torn from its count.
  static constexpr int kCountBits = 24;
  static constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
  static constexpr uint64_t kTickLimit = (uint64_t{1} << (64 - kCountBits)) - 1;
  // Counts stop here, leaving headroom for the adds of threads racing past the limit; beyond it
  // (some 16 million entries of one message in one second) everything is dropped.
  static constexpr uint64_t kCountLimit = kCountMask - (uint64_t{1} << 16);

  uint64_t Tick(core::TimePoint now) const;
  static bool InWindow(uint64_t slot, uint64_t tick);
  uint64_t Restart(std::atomic<uint64_t>& slot, uint64_t tick);

  int64_t origin_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
};

}  // namespace velmora::logger::detail
