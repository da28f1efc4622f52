#pragma once
// DatasetLease: one weather dataset held for a sequence of reads, such as every point of one
// flight prediction, so that they all read the same cycle even when the service installs a new
// one in between. The service's Extract reads whatever dataset is current at each call; a lease
// fixes the dataset once, when it is taken (grib::Service::Lease).
//
// A lease keeps its dataset readable until the lease is destroyed or moved from: a service that
// frees replaced datasets (DatasetSlot's Reclaim::kWhenUnread) counts its leases and frees none
// that is held. It is cheap to take, move and drop (a few atomic operations on the taking
// thread's own cache line; a drop takes a lock only while a replaced dataset waits for its last
// leases), movable and not copyable: each holder takes its own, and may drop it on any thread. Its
// reads are const and may run on any number of threads at once. A lease must not outlive the
// service that handed it out.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/pkg/grib/dataset.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib::live {

class DatasetSlot;

class DatasetLease {
 public:
  // An empty lease, as handed out while the service has no dataset.
  DatasetLease() = default;
  DatasetLease(DatasetLease&& other) noexcept
      : ds_(std::exchange(other.ds_, nullptr)),
        count_(std::exchange(other.count_, nullptr)),
        slot_(std::exchange(other.slot_, nullptr)) {}
  DatasetLease& operator=(DatasetLease&& other) noexcept {
    if (this != &other) {
      Drop();
      ds_ = std::exchange(other.ds_, nullptr);
      count_ = std::exchange(other.count_, nullptr);
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  DatasetLease(const DatasetLease&) = delete;
  DatasetLease& operator=(const DatasetLease&) = delete;
  ~DatasetLease() { Drop(); }

  // True when the lease holds a dataset.
  explicit operator bool() const { return ds_ != nullptr; }

  // The forecast cycle of the held dataset (UTC); the epoch for an empty lease.
  core::TimePoint Run() const { return ds_ != nullptr ? ds_->Run() : core::TimePoint{}; }
  // How far the held dataset reaches past its cycle; the default horizon for an empty lease.
  Horizon horizon() const { return ds_ != nullptr ? ds_->horizon() : Horizon(); }

  // The wind at a point and time from the held dataset, with the arguments, results and errors of
  // grib::Service::Extract: errcodes::ErrNoGribDataset for an empty lease.
  core::Result<Wind> Extract(double lat, double lon, double alt, core::TimePoint t) const;

  // Whether the held dataset has its cycle's heights file, and what it says there
  // (dataset::DensityAt, dataset::GroundAt); false, ErrNoGribDataset and nullopt for an empty
  // lease.
  bool HasHeights() const { return ds_ != nullptr && ds_->HasHeights(); }
  core::Result<double> DensityAt(double lat, double lon, double alt, core::TimePoint t) const;
  std::optional<double> GroundAt(double lat, double lon) const;

 private:
  friend class DatasetSlot;
  // An uncounted lease: its dataset is never freed while the slot lives.
  explicit DatasetLease(const dataset* ds) : ds_(ds) {}
  // A counted lease: count holds one for it, taken by the slot.
  DatasetLease(const dataset* ds, std::atomic<int64_t>* count, const DatasetSlot* slot)
      : ds_(ds), count_(count), slot_(slot) {}

  void Drop() {
    if (count_ != nullptr) Release();
    ds_ = nullptr;
  }
  // Gives the count back and tells the slot; the dataset is not touched afterwards.
  void Release();

  const dataset* ds_ = nullptr;
  std::atomic<int64_t>* count_ = nullptr;
  const DatasetSlot* slot_ = nullptr;
};

}  // namespace velmora::grib::live
