#pragma once
// Reader records: how a reader of weather datasets tells whoever frees replaced datasets which one
// it is reading right now.
//
// Every thread that reads a dataset which may be freed owns one record for the life of the thread.
// Before it follows the pointer to a dataset it announces that pointer in its record (a hazard
// pointer), then checks that the dataset is still the current one, and clears the record when it
// is done. A dataset that is no longer current can only be announced by a reader that announced it
// before the check failed for everyone else; so once its reclaimer has seen no record announce it,
// no reader can reach it any more (dataset_slot.h has the argument in full).
//
// The announcement must be visible before the reader's check loads the current pointer. A full
// fence in every read would cost a read on the cache-hot path a third of its time, so where the
// kernel offers it (membarrier(2), MEMBARRIER_CMD_PRIVATE_EXPEDITED, registered once per process)
// the reader only keeps the compiler from reordering, and the reclaimer, which runs once a cycle,
// makes every running thread of the process execute a full fence (FenceReaders) between
// unpublishing a dataset and scanning the records. Either way the pair acts as a full fence on
// both sides. Without membarrier, each announcement is a sequentially consistent store.
//
// Records are process-wide and shared by every DatasetSlot: a thread reads one dataset at a time.
// They are never freed; the record of a thread that has ended is handed to the next new thread.
//
// Thread safety: ThisThreadReader and announce are for the calling thread's own record;
// announced and FenceReaders may be called from any thread at any time.

#include <atomic>
#include <cstdint>

namespace velmora::grib::live::detail {

// Lease counts are kept in this many counters per dataset, one cache line each, so that threads
// taking and dropping leases at once do not write the same line.
inline constexpr int kReaderShards = 16;

struct alignas(64) ReaderRecord {
  // The dataset this thread is reading (an opaque address), or nullptr. Written by the owning
  // thread only.
  std::atomic<const void*> hazard{nullptr};
  // Which lease counter this thread uses, in [0, kReaderShards); fixed for the record's life.
  int shard = 0;
  // Whether FenceReaders fences this thread (membarrier is registered); fixed for the record's
  // life.
  bool light = false;
  // Whether a live thread owns the record.
  std::atomic<bool> owned{false};
  // The next record of the registry; set before the record is published and never changed.
  ReaderRecord* next = nullptr;
};

// The thread's record, or nullptr before its first read. __thread rather than thread_local: a
// constant-initialised pointer needs no initialisation wrapper, so the read below is one load.
extern __thread ReaderRecord* tlsReader;
ReaderRecord* RegisterReader();
// Makes the process fence its readers as if membarrier were not there, for a test of that case.
// Only before the first record is registered; returns false (and changes nothing) after.
bool WithoutMembarrier();

// The calling thread's record. The first call of a thread takes a process-wide lock to register
// it; later calls are a read of a thread-local pointer.
inline ReaderRecord& ThisThreadReader() {
  ReaderRecord* r = tlsReader;
  if (__builtin_expect(r == nullptr, 0)) r = RegisterReader();
  return *r;
}

// Announces p in the thread's own record, ordered before the caller's next load (see the top).
inline void Announce(ReaderRecord& r, const void* p) {
  if (r.light) {
    r.hazard.store(p, std::memory_order_relaxed);
    // FenceReaders supplies the hardware fence; this keeps the compiler from moving the load up.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    r.hazard.store(p, std::memory_order_seq_cst);
  }
}

// Clears the thread's announcement; the reads before it happen before any scan that sees it.
inline void Withdraw(ReaderRecord& r) { r.hazard.store(nullptr, std::memory_order_release); }

// Makes every announcement made before the call visible to a scan that follows it: a full fence
// in every running thread of the process (membarrier), or nothing when the readers' announcements
// are sequentially consistent themselves. Costs a system call; for the reclaimer.
void FenceReaders();

// True when some thread's record announces p at the moment of the scan.
bool Announced(const void* p);

}  // namespace velmora::grib::live::detail
