#include "internal/jobs/grib/updater/updater.h"

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::updater {

Job::Job(GribService& service, Config config, logger::Logger logger)
    : service_(service), config_(config), logger_(std::move(logger)) {}

core::Error Job::Execute(const core::Context& ctx) {
  logger_.Info("executing GRIB update job");
  core::Error err = service_.Update(ctx);
  if (!err) {
    logger_.Info("GRIB update completed successfully");
    return {};
  }
  logger_.Error("GRIB update failed", {logger::Err(err)});
  return errcodes::Wrap(err, "failed to update GRIB data");
}

}  // namespace velmora::updater
