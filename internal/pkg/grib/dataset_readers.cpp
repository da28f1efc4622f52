#include "internal/pkg/grib/dataset_readers.h"

#include "pkg/core/mutex.h"

namespace velmora::grib {
namespace {

// The list of every record ever made. Records are pushed at the head under the lock and never
// removed, so a scan may walk the list without the lock.
struct Registry {
  core::Mutex mu;
  std::atomic<ReaderRecord*> head{nullptr};
  int made GUARDED_BY(mu) = 0;
};

// Never destroyed: threads that end after main returns still hand their records back.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// A trivially destructible thread-local, so that the readers' fast path is one load with no
// initialisation guard; the releaser below is touched only when a thread registers.
thread_local ReaderRecord* tlsRecord = nullptr;

// Hands the thread's record back when the thread ends.
struct Releaser {
  ReaderRecord* record = nullptr;
  ~Releaser() {
    if (record == nullptr) return;
    record->hazard.store(nullptr, std::memory_order_release);
    record->owned.store(false, std::memory_order_release);
    tlsRecord = nullptr;
  }
};
thread_local Releaser tlsReleaser;

ReaderRecord* registerThread() {
  Registry& r = registry();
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
    record->owned.store(true, std::memory_order_relaxed);
    record->next = r.head.load(std::memory_order_relaxed);
    r.head.store(record, std::memory_order_release);
  }
  tlsReleaser.record = record;
  tlsRecord = record;
  return record;
}

}  // namespace

ReaderRecord& thisThreadReader() {
  ReaderRecord* record = tlsRecord;
  if (record == nullptr) record = registerThread();
  return *record;
}

bool announced(const void* p) {
  for (const ReaderRecord* r = registry().head.load(std::memory_order_acquire); r != nullptr;
       r = r->next) {
    if (r->hazard.load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace velmora::grib
