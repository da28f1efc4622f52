#pragma once
// memCache: the service's value cache, where computed answers are kept for requests that repeat.
// Entries live for the cache's lifetime (ttl) from when they were stored, and the whole cache is
// bounded in bytes: when a store would exceed the bound, the least recently used entries go
// first. A lifetime of zero or less keeps nothing.
//
// The entries are spread over shards by the hash of their key, each with its own lock and its
// own least-recently-used order, so that requests on many cores rarely meet on one lock; the
// byte bound is split evenly between the shards. Values are shared, immutable strings: a hit
// hands out another reference, never a copy.
//
// MemCacheSlot: the service's current cache. Installing a dataset replaces it with an empty one
// (every answer of the old cycle is stale); readers reach the current cache with one atomic load
// and no lock.
//
// Thread safety: every member of both classes may be called from any number of threads at once.

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"

namespace velmora::grib::live {

class memCache {
 public:
  // 64 MB: a few thousand answers of a typical flight, small beside the cube's mapping.
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;
  static constexpr size_t kDefaultShards = 32;

  // max_bytes bounds what the entries take (keys, values and a fixed overhead per entry);
  // shards (at least 1) spreads them over that many locks.
  explicit memCache(core::Duration ttl, size_t max_bytes = kDefaultMaxBytes,
                    size_t shards = kDefaultShards);
  memCache(const memCache&) = delete;
  memCache& operator=(const memCache&) = delete;

  core::Duration ttl() const { return ttl_; }

  // The value stored under key when it was stored less than ttl before now, which makes it the
  // shard's most recently used entry; null otherwise (an expired entry is dropped).
  std::shared_ptr<const std::string> Get(std::string_view key, core::TimePoint now) const;

  // Stores value (not null) under key at now, replacing what was there, then drops the shard's
  // least recently used entries until the shard is within its share of the bound. A value too
  // large for a share is not kept, and nothing is kept when ttl is zero or less or once the
  // cache is retired.
  void Set(std::string key, std::shared_ptr<const std::string> value, core::TimePoint now);

  // Drops every entry and keeps none from now on, also of a store that races with this call.
  void Retire();

  // The bytes the entries take, as counted against the bound.
  size_t bytes() const;

  // What one entry costs beyond its key and value: list and map nodes and the value's control
  // block, roughly.
  static constexpr size_t kEntryOverhead = 160;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> value;
    core::TimePoint stored;
    size_t cost;
  };
  using Order = std::list<Entry>;  // most recently used first
  struct Shard {
    core::Mutex mu;
    Order order GUARDED_BY(mu);
    // Views into the keys held by order's nodes, which never move.
    std::unordered_map<std::string_view, Order::iterator> index GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
  };

  Shard& ShardOf(std::string_view key) const;
  static void Erase(Shard& s, Order::iterator it) REQUIRES(s.mu);

  const core::Duration ttl_;
  const size_t shard_bytes_;
  const std::unique_ptr<Shard[]> shards_;
  const size_t shard_count_;
  std::atomic<bool> retired_{false};
};

class MemCacheSlot {
 public:
  MemCacheSlot(core::Duration ttl, size_t max_bytes = memCache::kDefaultMaxBytes);
  MemCacheSlot(const MemCacheSlot&) = delete;
  MemCacheSlot& operator=(const MemCacheSlot&) = delete;

  // The current cache; the reference stays valid for the slot's life.
  memCache& Current() const { return *current_.load(std::memory_order_acquire); }

  // Publishes a new, empty cache and retires the one before it. The retired cache's entries are
  // freed at once; its small shell stays allocated, so that a reader still holding it never
  // follows a dangling reference.
  void Replace() EXCLUDES(mu_);

 private:
  const core::Duration ttl_;
  const size_t max_bytes_;
  std::atomic<memCache*> current_{nullptr};
  core::Mutex mu_;
  std::vector<std::unique_ptr<memCache>> owned_ GUARDED_BY(mu_);  // every cache made
};

}  // namespace velmora::grib::live
