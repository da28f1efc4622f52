#include "internal/transport/rest/buffer_stash.h"

#include <utility>

namespace velmora::transport {

BufferStash::BufferStash(MemoryBudget& budget, size_t capacity, size_t slots)
    : capacity_(capacity), slots_(slots), account_(budget, 0) {
  spare_.reserve(slots);
}

bool BufferStash::Take(boost::beast::flat_buffer& into, MemoryAccount& account) {
  if (spare_.empty()) return false;
  const size_t max = into.max_size();
  into = std::move(spare_.back());
  spare_.pop_back();
  into.max_size(max);
  account_.MoveTo(account, capacity_);
  return true;
}

void BufferStash::Give(boost::beast::flat_buffer& from, MemoryAccount& account) {
  const size_t max = from.max_size();
  if (from.size() == 0 && from.capacity() == capacity_ && spare_.size() < slots_) {
    account.MoveTo(account_, capacity_);
    spare_.push_back(std::move(from));
  } else {
    from.clear();
    from.shrink_to_fit();
  }
  from.max_size(max);
}

}  // namespace velmora::transport
