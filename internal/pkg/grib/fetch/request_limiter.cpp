#include "internal/pkg/grib/fetch/request_limiter.h"

#include <algorithm>

namespace velmora::grib::fetch {

RequestLimiter::RequestLimiter(int limit, core::Duration window, const core::Clock& clock,
                               SleepFunc sleep)
    : limit_(std::max(limit, 1)),
      window_(window),
      clock_(clock),
      sleep_(sleep ? std::move(sleep)
                   : [](const core::Context& ctx, core::Duration d) { return ctx.WaitFor(d); }) {}

core::Error RequestLimiter::Acquire(const core::Context& ctx) {
  for (;;) {
    core::Duration wait{};
    {
      core::MutexLock lock(mu_);
      const core::TimePoint now = clock_.Now();
      while (!recent_.empty() && recent_.front() <= now - window_) recent_.pop_front();
      if (recent_.size() < static_cast<size_t>(limit_)) {
        recent_.push_back(now);
        ++granted_;
        return {};
      }
      wait = recent_.front() + window_ - now;
    }
    if (sleep_(ctx, wait)) return ctx.Err();
  }
}

int64_t RequestLimiter::Granted() const {
  core::MutexLock lock(mu_);
  return granted_;
}

}  // namespace velmora::grib::fetch
