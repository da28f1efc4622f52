#pragma once
// DatasetLease: one weather dataset held for a sequence of reads, such as every point of one
// flight prediction, so that they all read the same cycle even when the service installs a new
// one in between. The service's Extract reads whatever dataset is current at each call; a lease
// fixes the dataset once, when it is taken (grib::Service::Lease).
//
// A lease keeps its dataset readable until the lease is destroyed or moved from. It is cheap to
// take, move and drop (no lock; never more than an atomic operation or two), movable and not
// copyable: each holder takes its own. Its reads are const and may run on any number of threads
// at once. A lease must not outlive the service that handed it out.

#include <cstdint>

#include "internal/pkg/grib/dataset.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib {

class DatasetLease {
 public:
  // An empty lease, as handed out while the service has no dataset.
  DatasetLease() = default;
  DatasetLease(DatasetLease&& other) noexcept : ds_(other.ds_) { other.ds_ = nullptr; }
  DatasetLease& operator=(DatasetLease&& other) noexcept {
    if (this != &other) {
      ds_ = other.ds_;
      other.ds_ = nullptr;
    }
    return *this;
  }
  DatasetLease(const DatasetLease&) = delete;
  DatasetLease& operator=(const DatasetLease&) = delete;
  ~DatasetLease() = default;

  // True when the lease holds a dataset.
  explicit operator bool() const { return ds_ != nullptr; }

  // The forecast cycle of the held dataset (UTC); the epoch for an empty lease.
  core::TimePoint Run() const {
    return ds_ != nullptr ? core::TimePoint(std::chrono::seconds(ds_->runUTC()))
                          : core::TimePoint{};
  }

  // The wind at a point and time from the held dataset, with the arguments, results and errors of
  // grib::Service::Extract: errcodes::ErrNoGribDataset for an empty lease.
  core::Result<Wind> Extract(double lat, double lon, double alt, core::TimePoint t) const;

 private:
  friend class DatasetSlot;
  explicit DatasetLease(const dataset* ds) : ds_(ds) {}

  // Datasets are never freed while the service lives, so the pointer is all a lease needs to
  // keep its dataset; releasing it is forgetting it.
  const dataset* ds_ = nullptr;
};

}  // namespace velmora::grib
