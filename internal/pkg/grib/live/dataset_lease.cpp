#include "internal/pkg/grib/live/dataset_lease.h"

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/live/dataset_slot.h"

namespace velmora::grib::live {

core::Result<Wind> DatasetLease::Extract(double lat, double lon, double alt,
                                         core::TimePoint t) const {
  if (ds_ == nullptr) return errcodes::ErrNoGribDataset;
  return ds_->WindAt(lat, lon, alt, t);
}

void DatasetLease::Release() {
  // Sequentially consistent, and before the slot's flag is read: either the reclaimer's next sum
  // of the counters sees this drop, or this drop sees the reclaimer waiting and wakes it.
  std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_seq_cst);
  std::exchange(slot_, nullptr)->LeaseDropped();
}

core::Result<double> DatasetLease::DensityAt(double lat, double lon, double alt,
                                             core::TimePoint t) const {
  if (ds_ == nullptr) return errcodes::ErrNoGribDataset;
  return ds_->DensityAt(lat, lon, alt, t);
}

std::optional<double> DatasetLease::GroundAt(double lat, double lon) const {
  if (ds_ == nullptr) return std::nullopt;
  return ds_->GroundAt(lat, lon);
}

}  // namespace velmora::grib::live
