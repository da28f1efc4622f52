#include "internal/pkg/grib/live/mem_cache.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace velmora::grib::live {

memCache::memCache(core::Duration ttl, size_t max_bytes, size_t shards)
    : ttl_(ttl),
      shard_bytes_(max_bytes / std::max<size_t>(shards, 1)),
      shards_(new Shard[std::max<size_t>(shards, 1)]),
      shard_count_(std::max<size_t>(shards, 1)) {}

memCache::Shard& memCache::ShardOf(std::string_view key) const {
  // The map hashes the key again inside the shard; the high bits pick the shard so that the two
  // uses of one hash do not line up.
  const size_t h = std::hash<std::string_view>{}(key);
  return shards_[(h >> 32 ^ h) % shard_count_];
}

void memCache::Erase(Shard& s, Order::iterator it) {
  s.bytes -= it->cost;
  s.index.erase(std::string_view(it->key));
  s.order.erase(it);
}

std::shared_ptr<const std::string> memCache::Get(std::string_view key, core::TimePoint now) const {
  if (ttl_ <= core::Duration::zero()) return nullptr;
  Shard& s = ShardOf(key);
  core::MutexLock lock(s.mu);
  auto found = s.index.find(key);
  if (found == s.index.end()) return nullptr;
  Order::iterator it = found->second;
  if (now - it->stored >= ttl_) {
    Erase(s, it);
    return nullptr;
  }
  if (it != s.order.begin()) s.order.splice(s.order.begin(), s.order, it);
  return it->value;
}

void memCache::Set(std::string key, std::shared_ptr<const std::string> value, core::TimePoint now) {
  if (ttl_ <= core::Duration::zero() || value == nullptr) return;
  const size_t cost = key.size() + value->size() + kEntryOverhead;
  if (cost > shard_bytes_) return;
  Shard& s = ShardOf(key);
  core::MutexLock lock(s.mu);
  // Read under the shard's lock: retire sets the flag before it empties each shard under the same
  // lock, so a store either lands before the emptying or sees the flag.
  if (retired_.load(std::memory_order_relaxed)) return;
  if (auto found = s.index.find(key); found != s.index.end()) Erase(s, found->second);
  while (!s.order.empty() && s.bytes + cost > shard_bytes_) Erase(s, std::prev(s.order.end()));
  s.order.push_front(Entry{std::move(key), std::move(value), now, cost});
  s.index.emplace(std::string_view(s.order.front().key), s.order.begin());
  s.bytes += cost;
}

void memCache::Retire() {
  retired_.store(true, std::memory_order_relaxed);
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& s = shards_[i];
    Order order;
    std::unordered_map<std::string_view, Order::iterator> index;
    {
      core::MutexLock lock(s.mu);
      order.swap(s.order);
      index.swap(s.index);
      s.bytes = 0;
    }
    // Freed outside the lock: the values may be large.
  }
}

size_t memCache::bytes() const {
  size_t total = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& s = shards_[i];
    core::MutexLock lock(s.mu);
    total += s.bytes;
  }
  return total;
}

MemCacheSlot::MemCacheSlot(core::Duration ttl, size_t max_bytes)
    : ttl_(ttl), max_bytes_(max_bytes) {
  auto first = std::make_unique<memCache>(ttl_, max_bytes_);
  current_.store(first.get(), std::memory_order_release);
  core::MutexLock lock(mu_);
  owned_.push_back(std::move(first));
}

void MemCacheSlot::Replace() {
  auto fresh = std::make_unique<memCache>(ttl_, max_bytes_);
  core::MutexLock lock(mu_);
  memCache* old = current_.exchange(fresh.get(), std::memory_order_acq_rel);
  owned_.push_back(std::move(fresh));
  old->Retire();
}

}  // namespace velmora::grib::live
