#include "internal/pkg/grib/live/detail/dataset_readers.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pkg/core/mutex.h"

namespace velmora::grib::live::detail {

__thread ReaderRecord* tlsReader = nullptr;

namespace {

std::atomic<bool> membarrierRefused{false};
std::atomic<bool> anyRegistered{false};

// Whether this process may ask the kernel to fence all its threads; registered on first use.
bool MembarrierRegistered() {
  static const bool registered = [] {
    if (membarrierRefused.load()) return false;
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return registered;
}

// The list of every record ever made. Records are pushed at the head under the lock and never
// removed, so a scan may walk the list without the lock.
struct Registry {
  core::Mutex mu;
  std::atomic<ReaderRecord*> head{nullptr};
  int made GUARDED_BY(mu) = 0;
};

// Never destroyed: threads that end after main returns still hand their records back.
Registry& Records() {
  static Registry* r = new Registry;
  return *r;
}

// Hands the thread's record back when the thread ends.
struct Releaser {
  ReaderRecord* record = nullptr;
  ~Releaser() {
    if (record == nullptr) return;
    record->hazard.store(nullptr, std::memory_order_release);
    record->owned.store(false, std::memory_order_release);
    tlsReader = nullptr;
  }
};
thread_local Releaser tlsReleaser;

}  // namespace

bool WithoutMembarrier() {
  if (anyRegistered.load()) return false;
  membarrierRefused.store(true);
  return !MembarrierRegistered();
}

ReaderRecord* RegisterReader() {
  anyRegistered.store(true);
  // Decided before the record can announce anything, and for good: a record that announces
  // lightly is always fenced by FenceReaders.
  const bool light = MembarrierRegistered();
  Registry& r = Records();
  core::MutexLock lock(r.mu);
  ReaderRecord* record = nullptr;
  for (ReaderRecord* p = r.head.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    bool free = false;
    if (p->owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      record = p;
      break;
    }
  }
  if (record == nullptr) {
    record = new ReaderRecord;
    record->shard = r.made++ % kReaderShards;
    record->light = light;
    record->owned.store(true, std::memory_order_relaxed);
    record->next = r.head.load(std::memory_order_relaxed);
    r.head.store(record, std::memory_order_release);
  }
  tlsReleaser.record = record;
  tlsReader = record;
  return record;
}

void FenceReaders() {
  // Without membarrier every announcement is sequentially consistent, like the install's store
  // of the new pointer and the scan's loads: they are ordered among themselves and need no
  // fence. Once registered, the call cannot fail (membarrier(2)).
  if (MembarrierRegistered()) syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

bool Announced(const void* p) {
  for (const ReaderRecord* r = Records().head.load(std::memory_order_acquire); r != nullptr;
       r = r->next) {
    if (r->hazard.load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace velmora::grib::live::detail
