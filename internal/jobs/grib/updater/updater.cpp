#include "internal/jobs/grib/updater/updater.h"

#include <algorithm>
#include <chrono>

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/core/datetime.h"

namespace velmora::updater {

Job::Job(GribService& service, Config config, logger::Logger logger, const core::Clock& clock,
         metrics::Metrics* metrics)
    : service_(service),
      config_(config),
      logger_(std::move(logger)),
      clock_(clock),
      metrics_(metrics) {}

core::Error Job::Execute(const core::Context& ctx) {
  logger_.Info("executing GRIB update job");
  const auto started = std::chrono::steady_clock::now();
  core::Error err = service_.Update(ctx);
  if (metrics_ != nullptr) metrics_->UpdateRun(!err, std::chrono::steady_clock::now() - started);
  if (!err) {
    failures_.store(0);
    logger_.Info("GRIB update completed successfully");
    return {};
  }
  failures_.fetch_add(1);
  logger_.Error("GRIB update failed", {logger::Err(err)});
  return errcodes::Wrap(err, "failed to update GRIB data");
}

std::optional<core::Duration> Job::NextRunSooner() const {
  const int64_t failures = failures_.load();
  if (failures == 0 || config_.Retry <= core::Duration::zero()) return std::nullopt;
  core::Duration delay = config_.Retry;
  for (int64_t i = 1; i < failures && delay < config_.Interval; ++i) delay *= 2;
  delay = std::min(delay, config_.Interval);
  logger_.Info("GRIB update will be retried",
               {logger::Duration("retry_in", delay),
                logger::String("retry_at", core::FormatRFC3339(core::UTC(clock_.Now() + delay))),
                logger::Int("failures", failures)});
  return delay;
}

}  // namespace velmora::updater
