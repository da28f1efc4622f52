#pragma once
// DatasetSlot: the service's current weather dataset. It publishes the dataset through one atomic
// pointer, so readers never lock, hands out leases on it, and owns every dataset ever installed:
// a replaced dataset stays mapped, so a reader that loaded it before the replacement, or a lease
// taken on it, goes on reading it safely.
//
// Thread safety: current and lease may run on any number of threads at once, concurrently with
// install; installs are serialised by the slot's own lock (callers serialise them anyway).
// retireCurrent is for shutdown.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/dataset_lease.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace velmora::grib {

class DatasetSlot {
 public:
  DatasetSlot() = default;
  DatasetSlot(const DatasetSlot&) = delete;
  DatasetSlot& operator=(const DatasetSlot&) = delete;

  // The current dataset, or nullptr; one acquiring load. The pointer stays valid for the slot's
  // life.
  const dataset* current() const { return current_.load(std::memory_order_acquire); }

  // A lease on the current dataset; empty when there is none.
  DatasetLease lease() const { return DatasetLease(current()); }

  // Makes a dataset of c and runUTC (seconds since the epoch), takes ownership of it, and only
  // then publishes it as the current dataset. Fails without publishing anything, and with the
  // current dataset unchanged, when memory runs out; the cube is closed then.
  core::Error install(cube c, int64_t runUTC) EXCLUDES(mu_);

  // Makes later reads of the current dataset see zeros and closes its file (dataset::close);
  // success when there is none. For shutdown.
  core::Error retireCurrent();

 private:
  std::atomic<const dataset*> current_{nullptr};
  core::Mutex mu_;
  std::vector<std::unique_ptr<dataset>> owned_ GUARDED_BY(mu_);  // every dataset installed
};

}  // namespace velmora::grib
