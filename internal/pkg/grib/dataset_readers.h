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
// Records are process-wide and shared by every DatasetSlot: a thread reads one dataset at a time.
// They are never freed; the record of a thread that has ended is handed to the next new thread.
//
// Thread safety: thisThreadReader is for the calling thread's own use; announced may be called
// from any thread at any time.

#include <atomic>
#include <cstdint>

namespace velmora::grib {

// Lease counts are kept in this many counters per dataset, one cache line each, so that threads
// taking and dropping leases at once do not write the same line.
inline constexpr int kReaderShards = 16;

struct alignas(64) ReaderRecord {
  // The dataset this thread is reading (an opaque address), or nullptr. Written by the owning
  // thread only.
  std::atomic<const void*> hazard{nullptr};
  // Which lease counter this thread uses, in [0, kReaderShards); fixed for the record's life.
  int shard = 0;
  // Whether a live thread owns the record.
  std::atomic<bool> owned{false};
  // The next record of the registry; set before the record is published and never changed.
  ReaderRecord* next = nullptr;
};

// The calling thread's record. The first call of a thread takes a process-wide lock to register
// it; later calls are a read of a thread-local pointer.
ReaderRecord& thisThreadReader();

// True when some thread's record announces p at the moment of the scan (sequentially consistent
// loads, so that a reader's announcement and a reclaimer's scan are totally ordered).
bool announced(const void* p);

}  // namespace velmora::grib
