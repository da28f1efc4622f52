#include "internal/pkg/grib/dataset_slot.h"

#include <new>

namespace velmora::grib {
namespace {

// Made at start: an error made when the heap has run out could fail to be made.
const core::Error kOutOfMemory = core::New("install weather dataset: out of memory");

}  // namespace

core::Error DatasetSlot::install(cube c, int64_t runUTC) {
  try {
    auto ds = std::make_unique<dataset>(std::move(c), runUTC);
    const dataset* raw = ds.get();
    core::MutexLock lock(mu_);
    // Owned before it is published: a failure here leaves nothing that a reader could follow.
    owned_.push_back(std::move(ds));
    current_.store(raw, std::memory_order_release);
    return {};
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

core::Error DatasetSlot::retireCurrent() {
  const dataset* ds = current();
  if (ds == nullptr) return {};
  // Retiring changes what the mapping shows, not the dataset's own fields, and every dataset
  // was created non-const by install.
  return const_cast<dataset*>(ds)->close();
}

}  // namespace velmora::grib
