#pragma once
// RequestLimiter: a bound on how many requests may start in any window of time, shared by every
// download task of a service, so that the forecast server's limit per user (NOMADS allows about
// 120 requests a minute) holds however many files are fetched in parallel.
//
// Acquire grants a request once fewer than `limit` were granted in the `window` before now, and
// otherwise waits for the oldest grant to leave the window. The clock and the wait are given at
// construction, so that tests can run the window on a fake clock.
//
// Thread safety: safe for concurrent use by any number of threads. Not copyable.

#include <cstdint>
#include <deque>
#include <functional>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace velmora::grib::fetch {

// The service's limit: 100 requests a minute keeps clear of NOMADS' 120 even when a few requests
// are followed by a redirect, which the server counts too.
inline constexpr int kDefaultRequestLimit = 100;
inline constexpr core::Duration kRequestWindow = std::chrono::minutes(1);

class RequestLimiter {
 public:
  // Waits d unless ctx ends first; returns true when ctx ended.
  using SleepFunc = std::function<bool(const core::Context& ctx, core::Duration d)>;

  // limit is at least 1. clock must outlive the limiter. An empty sleep waits on ctx for d.
  RequestLimiter(int limit, core::Duration window, const core::Clock& clock = core::SystemClock(),
                 SleepFunc sleep = {});
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // Grants one request, waiting as long as the window is full. A grant that needs no wait is
  // given whatever ctx says (the request itself then reports a done context); a wait that ctx
  // ends fails with ctx's error and grants nothing.
  core::Error Acquire(const core::Context& ctx) EXCLUDES(mu_);

  // Requests granted so far.
  int64_t Granted() const EXCLUDES(mu_);

 private:
  const int limit_;
  const core::Duration window_;
  const core::Clock& clock_;
  const SleepFunc sleep_;
  mutable core::Mutex mu_;
  std::deque<core::TimePoint> recent_ GUARDED_BY(mu_);  // grants inside the window, oldest first
  int64_t granted_ GUARDED_BY(mu_) = 0;
};

}  // namespace velmora::grib::fetch
