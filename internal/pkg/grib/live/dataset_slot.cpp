#include "internal/pkg/grib/live/dataset_slot.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::grib::live {
namespace {

// Made at start: an error made when the heap has run out could fail to be made.
const core::Error kOutOfMemory = core::New("install weather dataset: out of memory");

// A reader holds its announcement for the length of one read, microseconds; the reclaimer looks
// again this often until it is gone.
constexpr auto kAnnouncementPoll = std::chrono::microseconds(100);
// A drop that is missed cannot happen (see the header), but a reclaimer that sleeps for ever on a
// mistake would keep a cube mapped for ever; this bounds the cost of one.
constexpr auto kDropPoll = std::chrono::seconds(1);

// Clears a reader's announcement at the end of its scope.
struct Withdrawal {
  detail::ReaderRecord& r;
  ~Withdrawal() { detail::Withdraw(r); }
};

struct alignas(64) LeaseCounter {
  std::atomic<int64_t> n{0};
};

}  // namespace

struct DatasetSlot::Entry {
  Entry(cube c, Heights h, core::TimePoint run) : ds(std::move(c), std::move(h), run) {}
  dataset ds;
  // Leases taken minus leases dropped, spread over the takers' shards; only the sum means
  // anything (a lease may be dropped on another thread, but always on the counter it was taken
  // on).
  mutable std::array<LeaseCounter, detail::kReaderShards> leases;

  int64_t LeaseCount() const {
    int64_t sum = 0;
    for (const LeaseCounter& c : leases) sum += c.n.load(std::memory_order_seq_cst);
    return sum;
  }
};

DatasetSlot::DatasetSlot(Reclaim reclaim) : reclaim_(reclaim) {
  if (reclaim_ == Reclaim::kWhenUnread) reclaimer_ = std::thread([this] { ReclaimLoop(); });
}

DatasetSlot::~DatasetSlot() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (reclaimer_.joinable()) reclaimer_.join();
}

const DatasetSlot::Entry* DatasetSlot::Enter(detail::ReaderRecord& r) const {
  const Entry* e = current_.load(std::memory_order_acquire);
  for (;;) {
    if (e == nullptr) {
      detail::Withdraw(r);
      return nullptr;
    }
    detail::Announce(r, e);
    const Entry* again = current_.load(std::memory_order_seq_cst);
    if (again == e) return e;
    e = again;
  }
}

core::Result<Wind> DatasetSlot::WindAt(double lat, double lon, double alt,
                                       core::TimePoint t) const {
  if (reclaim_ == Reclaim::kNever) {
    const Entry* e = current_.load(std::memory_order_acquire);
    if (e == nullptr) return errcodes::ErrNoGribDataset;
    return e->ds.WindAt(lat, lon, alt, t);
  }
  detail::ReaderRecord& r = detail::ThisThreadReader();
  const Entry* e = Enter(r);
  if (e == nullptr) return errcodes::ErrNoGribDataset;
  // Withdrawn once the result is built in place, which a named result would have to be moved.
  const Withdrawal done{r};
  return e->ds.WindAt(lat, lon, alt, t);
}

std::optional<core::TimePoint> DatasetSlot::CurrentRun() const {
  if (reclaim_ == Reclaim::kNever) {
    const Entry* e = current_.load(std::memory_order_acquire);
    if (e == nullptr) return std::nullopt;
    return e->ds.Run();
  }
  detail::ReaderRecord& r = detail::ThisThreadReader();
  const Entry* e = Enter(r);
  if (e == nullptr) return std::nullopt;
  const core::TimePoint run = e->ds.Run();
  detail::Withdraw(r);
  return run;
}

const dataset* DatasetSlot::Current() const {
  const Entry* e = current_.load(std::memory_order_acquire);
  return e != nullptr ? &e->ds : nullptr;
}

DatasetLease DatasetSlot::Lease() const {
  if (reclaim_ == Reclaim::kNever) return DatasetLease(Current());
  detail::ReaderRecord& r = detail::ThisThreadReader();
  const Entry* e = Enter(r);
  if (e == nullptr) return DatasetLease();
  std::atomic<int64_t>* count = &e->leases[static_cast<size_t>(r.shard)].n;
  // Counted before the announcement is cleared, which is what makes the count visible to the
  // reclaimer's sum.
  count->fetch_add(1, std::memory_order_relaxed);
  detail::Withdraw(r);
  return DatasetLease(&e->ds, count, this);
}

void DatasetSlot::LeaseDropped() const {
  if (!awaiting_drops_.load(std::memory_order_seq_cst)) return;
  {
    core::MutexLock lock(mu_);
    ++drops_;
  }
  wake_.Signal();
}

core::Error DatasetSlot::Install(cube c, core::TimePoint run) {
  return Install(std::move(c), Heights(), run);
}

core::Error DatasetSlot::Install(cube c, Heights heights, core::TimePoint run) {
  try {
    auto e = std::make_unique<Entry>(std::move(c), std::move(heights), run);
    const Entry* raw = e.get();
    {
      core::MutexLock lock(mu_);
      // Owned before it is published: a failure here leaves nothing that a reader could follow.
      owned_.push_back(std::move(e));
      current_.store(raw, std::memory_order_seq_cst);
    }
    wake_.Signal();
    return {};
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

core::Error DatasetSlot::RetireCurrent() {
  const Entry* e = current_.load(std::memory_order_acquire);
  if (e == nullptr) return {};
  // Retiring changes what the mapping shows, not the dataset's own fields, and every entry was
  // created non-const by install.
  return const_cast<dataset&>(e->ds).Close();
}

size_t DatasetSlot::Held() const {
  core::MutexLock lock(mu_);
  return owned_.size() + freeing_;
}

bool DatasetSlot::AnyReplaced() const {
  const Entry* now = current_.load(std::memory_order_relaxed);
  return std::any_of(owned_.begin(), owned_.end(), [now](const auto& e) { return e.get() != now; });
}

void DatasetSlot::ReclaimLoop() {
  for (;;) {
    std::vector<const Entry*> replaced;
    uint64_t drops = 0;
    {
      core::MutexLock lock(mu_);
      while (!stopping_ && !AnyReplaced()) wake_.Wait(mu_);
      if (stopping_) return;
      const Entry* now = current_.load(std::memory_order_relaxed);
      for (const auto& e : owned_) {
        if (e.get() != now) replaced.push_back(e.get());
      }
      drops = drops_;
    }
    // Before any sum: a drop from here on either shows in the sum or finds the flag set.
    awaiting_drops_.store(true, std::memory_order_seq_cst);
    // Every announcement made before the replacement is visible to the scans below; a reader
    // that announces later loads the new pointer in its check and lets the old one go.
    detail::FenceReaders();

    std::vector<const Entry*> unread;
    for (const Entry* e : replaced) {
      while (detail::Announced(e)) std::this_thread::sleep_for(kAnnouncementPoll);
      if (e->LeaseCount() == 0) unread.push_back(e);
    }

    std::vector<std::unique_ptr<Entry>> freed;
    {
      core::MutexLock lock(mu_);
      for (auto& e : owned_) {
        if (std::find(unread.begin(), unread.end(), e.get()) != unread.end()) {
          freed.push_back(std::move(e));
        }
      }
      std::erase(owned_, nullptr);
      freeing_ += freed.size();
      if (!AnyReplaced()) {
        awaiting_drops_.store(false, std::memory_order_seq_cst);
      } else if (unread.empty() && drops_ == drops && !stopping_) {
        // Every replaced dataset is still leased: sum again after a drop, an install or a while.
        (void)wake_.WaitFor(mu_, kDropPoll);
      }
    }
    // Unmapping a cube can take milliseconds; readers and installs do not wait for it.
    const size_t n = freed.size();
    freed.clear();
    if (n > 0) {
      core::MutexLock lock(mu_);
      freeing_ -= n;
    }
  }
}

}  // namespace velmora::grib::live
