#include "internal/pkg/grib/assemble.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/decoder.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/mutex.h"

namespace velmora::grib {
namespace {

core::Error osError(const std::string& what, int err) {
  return core::New(what + ": " + std::strerror(err));
}

// Level keys are whole hPa; every kept level is at most 1000 hPa.
constexpr int64_t kMaxLevelKey = 1000;
using LevelLookup = std::array<int8_t, kMaxLevelKey + 1>;

LevelLookup buildLevelLookup() {
  LevelLookup lookup;
  lookup.fill(-1);
  for (size_t i = 0; i < pressureLevels.size(); ++i) {
    lookup[static_cast<size_t>(std::llround(pressureLevels[i]))] = static_cast<int8_t>(i);
  }
  return lookup;
}

// The level index of a message's surface value taken as pascals, or -1.
int levelIndex(const LevelLookup& lookup, int64_t surfaceValue) {
  const long long key = std::llround(static_cast<double>(surfaceValue) / 100.0);
  if (key < 0 || key > kMaxLevelKey) return -1;
  return lookup[static_cast<size_t>(key)];
}

// The cube variable of a message, or -1 when the assembly skips it.
int variableOf(const Message& m) {
  if (m.pdt != 0 || m.category != 2 || m.surfaceType != 100) return -1;
  if (m.number == 2) return 0;
  if (m.number == 3) return 1;
  return -1;
}

// The messages of one file that go to one grid, in stream order.
struct GridWork {
  int variable = 0;
  int level = 0;
  std::vector<Message> messages;
};

// Reads every message header of a forecast file in stream order and groups the matching messages
// by grid, so that each grid's messages are applied by one worker, in order.
core::Result<std::vector<GridWork>> scanFile(const std::string& path, const LevelLookup& lookup) {
  auto reader = MessageReader::open(path);
  if (!reader) return reader.error();
  std::array<int, kCubeVariables * kCubeLevels> slot;
  slot.fill(-1);
  std::vector<GridWork> grids;
  for (;;) {
    auto next = reader->next();
    if (!next) return next.error();
    if (!next->has_value()) break;
    Message& m = **next;
    const int variable = variableOf(m);
    if (variable < 0) continue;
    const int level = levelIndex(lookup, m.surfaceValue);
    if (level < 0) continue;
    if (m.count > static_cast<size_t>(kGridValues)) {
      return core::New("forecast file " + path + ": message " + std::to_string(m.position) +
                       " has " + std::to_string(m.count) + " values, more than the " +
                       std::to_string(kGridValues) + " of a grid");
    }
    int& s = slot[static_cast<size_t>(variable * kCubeLevels + level)];
    if (s < 0) {
      s = static_cast<int>(grids.size());
      grids.push_back(GridWork{variable, level, {}});
    }
    grids[static_cast<size_t>(s)].messages.push_back(std::move(m));
  }
  return grids;
}

// Decodes the scanned messages of one file after another into the mapping on a pool of worker
// threads, while the caller scans the next file. At most two files' messages wait or are being
// decoded at any time, and each worker holds one message's values.
//
// The pool is driven by the thread that built it: submit, failed and finish come from that thread
// only, which is also the only one that touches threads_.
class DecodePool {
 public:
  DecodePool(unsigned char* map, int fd, int workers) : map_(map), fd_(fd) {
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(/*caller=*/false); });
      } catch (const std::system_error&) {
        break;  // fewer workers, same outcome
      }
    }
  }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  ~DecodePool() { (void)finish(); }

  // Queues step t's grids; blocks while two files are still in hand. Returns false once a
  // decoding failure has stopped the pool.
  bool submit(int64_t t, std::string path, std::vector<GridWork> grids) EXCLUDES(mu_) {
    if (grids.empty()) return !failed();
    auto batch = std::make_unique<Batch>();
    batch->step = t;
    batch->path = std::move(path);
    batch->remaining = grids.size();
    batch->grids = std::move(grids);
    if (threads_.empty()) {
      {
        core::MutexLock lock(mu_);
        batches_.push_back(std::move(batch));
      }
      work(/*caller=*/true);  // no thread could be started: decode on the caller's thread
      return !failed();
    }
    core::MutexLock lock(mu_);
    room_.Wait(mu_, [&]() REQUIRES(mu_) { return batches_.size() < 2 || error_; });
    if (error_) return false;
    batches_.push_back(std::move(batch));
    ready_.SignalAll();
    return true;
  }

  bool failed() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return static_cast<bool>(error_);
  }

  // Waits until every queued grid is written (or a failure stopped the work) and stops the
  // workers. Returns the failure of the earliest step and message position.
  core::Error finish() EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    ready_.SignalAll();
    for (auto& th : threads_) th.join();
    threads_.clear();
    core::MutexLock lock(mu_);
    return error_;
  }

 private:
  // One file's grids. The grids themselves are not guarded: each is handed out to one worker
  // only, and the vector is not changed after submit. handedOut and remaining are read and
  // written under mu_.
  struct Batch {
    int64_t step = 0;
    std::string path;
    std::vector<GridWork> grids;
    size_t handedOut = 0;
    size_t remaining = 0;
  };

  // The next grid to decode, or {nullptr, 0} when the pool should stop. A worker waits for work
  // while the pool runs; the caller's thread (caller true) returns once nothing is left to hand
  // out.
  std::pair<Batch*, size_t> take(bool caller) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    for (;;) {
      if (error_) return {nullptr, 0};
      for (auto& b : batches_) {
        if (b->handedOut < b->grids.size()) return {b.get(), b->handedOut++};
      }
      if (stopping_ || caller) return {nullptr, 0};
      ready_.Wait(mu_);
    }
  }

  void done(Batch* batch) EXCLUDES(mu_) {
    int64_t t = 0;
    {
      core::MutexLock lock(mu_);
      if (--batch->remaining > 0) return;
      t = batch->step;
      batches_.erase(std::find_if(batches_.begin(), batches_.end(),
                                  [&](const auto& b) { return b.get() == batch; }));
    }
    room_.SignalAll();
    ready_.SignalAll();
    // Start writing the finished step back now rather than all at the final flush, so that the
    // disk works while later files decode. Failures show in the final msync and fsync.
    for (int64_t v = 0; v < kCubeVariables; ++v) {
      (void)sync_file_range(fd_, cubeOffset(v, t, 0, 0), kStepBytes, SYNC_FILE_RANGE_WRITE);
    }
  }

  void fail(const Batch& batch, int64_t position, core::Error err) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (!error_ || batch.step < errorStep_ ||
          (batch.step == errorStep_ && position < errorPosition_)) {
        error_ = core::Wrap(err, "decode forecast file " + batch.path);
        errorStep_ = batch.step;
        errorPosition_ = position;
      }
    }
    room_.SignalAll();
    ready_.SignalAll();
  }

  void work(bool caller) {
    std::vector<double> values(static_cast<size_t>(kGridValues));
    for (;;) {
      auto [batch, i] = take(caller);
      if (batch == nullptr) return;
      GridWork& g = batch->grids[i];
      auto* dst = reinterpret_cast<float*>(map_ + cubeOffset(g.variable, batch->step, g.level, 0));
      bool ok = true;
      for (Message& m : g.messages) {
        auto n = m.decode(values.data(), values.size());
        if (!n) {
          fail(*batch, m.position, n.error());
          ok = false;
          break;
        }
        m.release();
        // static_cast narrows with the current rounding mode: to nearest, ties to even.
        for (size_t j = 0; j < *n; ++j) dst[j] = static_cast<float>(values[j]);
      }
      if (!ok) return;
      done(batch);
    }
  }

  unsigned char* const map_;
  const int fd_;
  std::vector<std::thread> threads_;
  core::Mutex mu_;
  core::CondVar ready_;  // a batch was queued, or the pool stops
  core::CondVar room_;   // a batch finished, or a failure stopped the pool
  std::deque<std::unique_ptr<Batch>> batches_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  core::Error error_ GUARDED_BY(mu_);
  int64_t errorStep_ GUARDED_BY(mu_) = 0;
  int64_t errorPosition_ GUARDED_BY(mu_) = 0;
};

// The ".part" file while it is being assembled: removed unless committed.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    unmap();
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
  }

  core::Error create() {
    // Truncation discards what a killed assembly left behind.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      // Nothing of ours to remove: the path may be someone else's (a directory, say).
      committed_ = true;
      return osError("create cube file " + path_, errno);
    }
    int rc = 0;
    do {
      rc = posix_fallocate(fd_, 0, kCubeBytes);
    } while (rc == EINTR);
    if (rc != 0) {
      return osError("reserve " + std::to_string(kCubeBytes) + " bytes for cube file " + path_, rc);
    }
    void* map = mmap(nullptr, kCubeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return osError("map cube file " + path_, errno);
    map_ = static_cast<unsigned char*>(map);
    return {};
  }

  unsigned char* data() const { return map_; }
  int fd() const { return fd_; }

  // Flushes the mapping and the file to disk, closes it and renames it to target.
  core::Error commit(const std::string& target) {
    if (msync(map_, kCubeBytes, MS_SYNC) != 0) return osError("flush cube file " + path_, errno);
    unmap();
    if (fsync(fd_) != 0) return osError("flush cube file " + path_, errno);
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) return osError("close cube file " + path_, errno);
    if (rename(path_.c_str(), target.c_str()) != 0) {
      return osError("rename cube file " + path_ + " to " + target, errno);
    }
    committed_ = true;
    syncDirectory(target);
    return {};
  }

 private:
  void unmap() {
    if (map_ != nullptr) {
      munmap(map_, kCubeBytes);
      map_ = nullptr;
    }
  }

  // Makes the rename itself durable. Best effort: the cube is complete either way, and a lost
  // rename only means the cycle is assembled again.
  static void syncDirectory(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)fsync(fd);
      close(fd);
    }
  }

  std::string path_;
  int fd_ = -1;
  unsigned char* map_ = nullptr;
  bool committed_ = false;
};

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

core::Error assembleCube(const std::string& dir, core::TimePoint run, const std::string& cubePath) {
  return assembleCubeWith(dir, run, cubePath, 0);
}

core::Error assembleCubeWith(const std::string& dir, core::TimePoint run,
                             const std::string& cubePath, int workers) {
  if (workers < 1) workers = usableCores();
  PartFile part(cubePath + ".part");
  if (auto err = part.create()) return err;
  static const LevelLookup lookup = buildLevelLookup();
  DecodePool pool(part.data(), part.fd(), workers);
  for (size_t t = 0; t < steps.size(); ++t) {
    const std::string path = joinPath(dir, fileName(run, steps[t]));
    auto grids = scanFile(path, lookup);
    if (!grids) {
      // An earlier step's decoding failure comes first, as in a sequential pass.
      core::Error earlier = pool.finish();
      return earlier ? earlier : grids.error();
    }
    if (!pool.submit(static_cast<int64_t>(t), path, std::move(*grids))) break;
  }
  if (auto err = pool.finish()) return err;
  return part.commit(cubePath);
}

}  // namespace velmora::grib
