#pragma once
// memCache: the service's value cache, a map with an entry lifetime. The service replaces it with
// an empty one whenever it installs a dataset; nothing in the service stores or reads entries.
// Safe for concurrent use without outside locking.

#include <map>
#include <optional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/mutex.h"

namespace velmora::grib {

class memCache {
 public:
  explicit memCache(core::Duration ttl) : ttl_(ttl) {}
  memCache(const memCache&) = delete;
  memCache& operator=(const memCache&) = delete;

  core::Duration ttl() const { return ttl_; }

  // The value stored under key when it is younger than ttl at now.
  std::optional<std::string> get(const std::string& key, core::TimePoint now) const EXCLUDES(mu_);
  void set(const std::string& key, std::string value, core::TimePoint now) EXCLUDES(mu_);

 private:
  struct Entry {
    std::string value;
    core::TimePoint stored;
  };
  const core::Duration ttl_;
  mutable core::Mutex mu_;
  std::map<std::string, Entry> m_ GUARDED_BY(mu_);
};

}  // namespace velmora::grib
