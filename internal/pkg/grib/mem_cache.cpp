/*
 * Stores each value with its time under one mutex; expired entries read as missing but stay in the
 * map until overwritten.
 */
#include "internal/pkg/grib/mem_cache.h"

namespace velmora::grib {

std::optional<std::string> memCache::get(const std::string& key, core::TimePoint now) const {
  core::MutexLock lock(mu_);
  auto it = m_.find(key);
  // An age equal to ttl_ is already a miss.
  if (it == m_.end() || now - it->second.stored >= ttl_) return std::nullopt;
  return it->second.value;
}

void memCache::set(const std::string& key, std::string value, core::TimePoint now) {
  core::MutexLock lock(mu_);
  m_.insert_or_assign(key, Entry{std::move(value), now});
}

}  // namespace velmora::grib
