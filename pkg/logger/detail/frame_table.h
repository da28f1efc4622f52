#pragma once
// FrameTable: encoded stack-trace frames by return address, read by every error entry of the
// process without a lock.
//
// An open-addressing table of atomic slots. A reader loads the current slot array and probes it;
// a writer fills a free slot, frame before address, so that a reader who sees the address sees
// its frame. When half full the table is copied into one twice the size and the copy published;
// the old arrays stay allocated for readers that may still probe them (together they are smaller
// than the current one). Nothing is ever removed, so every frame pointer handed out stays valid
// for the table's life.
//
// Thread-safety: Find is safe from any number of threads at once, also while Insert runs. Insert
// calls must not overlap: the caller serializes them. Not copyable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velmora::logger::detail {

class FrameTable {
 public:
  FrameTable();
  FrameTable(const FrameTable&) = delete;
  FrameTable& operator=(const FrameTable&) = delete;

  // The frame kept for pc (not 0), or null when there is none yet.
  const std::string* Find(uintptr_t pc) const;

  // Keeps frame for pc (not 0) unless the table holds one already; returns the one kept.
  const std::string* Insert(uintptr_t pc, std::string frame);

  size_t size() const { return frames_.size(); }

 private:
  struct Slot {
    std::atomic<uintptr_t> pc{0};  // 0: free
    std::atomic<const std::string*> frame{nullptr};
  };
  struct Slots {
    explicit Slots(int bits) : bits(bits), slot(new Slot[size_t{1} << bits]) {}
    const int bits;
    const std::unique_ptr<Slot[]> slot;
  };

  static size_t Home(const Slots& s, uintptr_t pc);
  static void Put(Slots& s, uintptr_t pc, const std::string* frame);

  std::atomic<Slots*> current_;
  std::vector<std::unique_ptr<Slots>> generations_;  // the current one last
  std::deque<std::string> frames_;                   // stable addresses
};

}  // namespace velmora::logger::detail
