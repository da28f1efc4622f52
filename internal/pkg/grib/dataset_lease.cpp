/*
 * Answers a lease's wind reads by forwarding them to its held dataset.
 */
#include "internal/pkg/grib/dataset_lease.h"

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::grib {

core::Result<Wind> DatasetLease::Extract(double lat, double lon, double alt,
                                         core::TimePoint t) const {
  // Also catches a moved-from lease, whose pointer the move nulled.
  if (ds_ == nullptr) return errcodes::ErrNoGribDataset;
  return ds_->wind(lat, lon, alt, t);
}

}  // namespace velmora::grib
