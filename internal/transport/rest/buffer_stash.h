#pragma once
// BufferStash: the spare read buffers of one worker's connections. A connection that waits for
// its next request gives its read buffer back here and takes one again when bytes arrive, so an
// idle connection holds no buffer at all, and keep-alive traffic does not allocate one per
// request. The stash keeps at most `slots` buffers, all of the standard capacity, and their share
// of the memory budget in an account of its own; it frees any other buffer it is given.
//
// A stash belongs to one worker and is used on its thread only. Its budget must outlive it, and
// the accounts it trades with must draw on the same budget.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <vector>

#include "internal/transport/rest/memory_budget.h"

namespace velmora::transport {

class BufferStash {
 public:
  // Buffers of `capacity` bytes are kept, at most `slots` of them.
  BufferStash(MemoryBudget& budget, size_t capacity, size_t slots);
  BufferStash(const BufferStash&) = delete;
  BufferStash& operator=(const BufferStash&) = delete;

  // Moves a spare buffer into `into`, which must hold no memory, and its share of the budget
  // into `account`. False when no buffer is spare; `into` is then unchanged.
  bool Take(boost::beast::flat_buffer& into, MemoryAccount& account);
  // Takes the memory of `from`, which must hold no unread bytes, with its share of `account`,
  // when it has the standard capacity and a slot is free; otherwise frees it, and the caller
  // settles `account`. Either way `from` holds no memory afterwards and keeps its maximum size.
  void Give(boost::beast::flat_buffer& from, MemoryAccount& account);

 private:
  const size_t capacity_;
  const size_t slots_;
  std::vector<boost::beast::flat_buffer> spare_;
  MemoryAccount account_;  // what the spare buffers hold
};

}  // namespace velmora::transport
