#pragma once
// DatasetSlot: the service's current weather dataset. It publishes the dataset through one atomic
// pointer, so readers never lock, hands out leases on it, and owns every dataset installed. What
// becomes of a replaced dataset depends on the slot's Reclaim mode:
//
// - Reclaim::kNever: it stays mapped for the slot's life, so a reader that loaded it before the
//   replacement, or a lease taken on it, goes on reading it safely.
// - Reclaim::kWhenUnread: it is unmapped and freed, on a thread of the slot's own, once no reader
//   can still use it. A reader is a call of WindAt() or CurrentRun() (however long it lasts) or a
//   DatasetLease (from Lease() until the lease is dropped).
//
// How kWhenUnread keeps that promise. A call announces the dataset it loaded in its thread's
// detail::ReaderRecord (a hazard pointer, dataset_readers.h), loads the current pointer again and
// only goes on when it is unchanged; otherwise it retries with the new one. The install stores the
// new pointer; the reclaimer then fences every reader (FenceReaders: the announcement and the
// second load act as if separated by a full fence) and only then scans the records. So for a
// replaced dataset D either the scan sees D announced and waits, or the reader's second load comes
// after the store, sees the new pointer and never touches D. Once no record announces D, every call
// that used it has cleared its record (a release store the scan reads), so all its reads
// happened before. A lease is taken inside such a call: it adds one to a counter of D before the
// record is cleared, and the reclaimer reads the counters only after the scan, so it sees every
// lease ever taken on D; a lease drop subtracts one (sequentially consistent) and then looks at
// whether the reclaimer is waiting for drops, so that either the reclaimer's next sum sees the
// drop or the drop wakes it. D is freed only when the sum of its counters is zero. Nothing in
// this bounds a reader by time: the grace lasts exactly as long as the last read.
//
// Cost to readers under kWhenUnread: WindAt() and CurrentRun() store to the thread's own record
// twice (plain stores where the kernel can fence for them, else one full fence) and load the
// pointer once more; a lease adds an uncontended atomic add and subtract on a counter of the
// thread's own cache line. No lock on any read path.
//
// Thread safety: wind, CurrentRun, current and lease may run on any number of threads at once,
// concurrently with install; installs are serialised by the slot's own lock (callers serialise
// them anyway). RetireCurrent is for shutdown. Not copyable. The destructor must not run while a
// reader or a lease is still using the slot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/live/dataset_lease.h"
#include "internal/pkg/grib/live/detail/dataset_readers.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"

namespace velmora::grib::live {

class DatasetSlot {
 public:
  enum class Reclaim { kNever, kWhenUnread };

  explicit DatasetSlot(Reclaim reclaim = Reclaim::kNever);
  ~DatasetSlot();
  DatasetSlot(const DatasetSlot&) = delete;
  DatasetSlot& operator=(const DatasetSlot&) = delete;

  // The wind from the current dataset, as dataset::WindAt reads it; errcodes::ErrNoGribDataset
  // when there is none.
  core::Result<Wind> WindAt(double lat, double lon, double alt, core::TimePoint t) const;

  // The cycle of the current dataset, or nullopt when there is none.
  std::optional<core::TimePoint> CurrentRun() const;

  // The current dataset, or nullptr; one acquiring load. Under Reclaim::kNever the pointer stays
  // valid for the slot's life; under kWhenUnread only until the next install, so only a caller
  // that no install can overtake (the installing thread, a test) may follow it.
  const dataset* Current() const;

  // A lease on the current dataset; empty when there is none.
  DatasetLease Lease() const;

  // Makes a dataset of c and its cycle run, takes ownership of it, and only
  // then publishes it as the current dataset; the one it replaces becomes a candidate for
  // reclaiming under kWhenUnread. Fails without publishing anything, and with the current dataset
  // unchanged, when memory runs out; the cube is closed then.
  core::Error Install(cube c, core::TimePoint run) EXCLUDES(mu_);
  // Install with the cycle's heights file.
  core::Error Install(cube c, Heights heights, core::TimePoint run) EXCLUDES(mu_);

  // Makes later reads of the current dataset see zeros and closes its file (dataset::Close);
  // success when there is none. For shutdown.
  core::Error RetireCurrent();

  // How many datasets the slot holds: the current one and the replaced ones not yet unmapped.
  size_t Held() const EXCLUDES(mu_);

 private:
  friend class DatasetLease;
  struct Entry;

  // Loads the current entry and announces it in r until the announcement holds; nullptr when
  // there is none (r is then clear).
  const Entry* Enter(detail::ReaderRecord& r) const;
  // Called by a lease after its drop: wakes the reclaimer when it waits for drops.
  void LeaseDropped() const EXCLUDES(mu_);

  void ReclaimLoop() EXCLUDES(mu_);
  bool AnyReplaced() const REQUIRES(mu_);

  const Reclaim reclaim_;
  std::atomic<const Entry*> current_{nullptr};
  // True while the reclaimer waits for leases on replaced datasets to be dropped.
  mutable std::atomic<bool> awaiting_drops_{false};
  mutable core::Mutex mu_;
  mutable core::CondVar wake_;  // a dataset was replaced, a lease was dropped, or the slot stops
  std::vector<std::unique_ptr<Entry>> owned_ GUARDED_BY(mu_);  // the current one and replaced ones
  mutable uint64_t drops_ GUARDED_BY(mu_) = 0;                 // wake-ups from lease drops
  size_t freeing_ GUARDED_BY(mu_) = 0;  // taken out of owned_, not yet unmapped
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reclaimer_;  // only under kWhenUnread
};

}  // namespace velmora::grib::live
