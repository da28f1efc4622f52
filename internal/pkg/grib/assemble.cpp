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
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/decoder.h"
#include "internal/pkg/grib/util.h"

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

// Decodes the matching messages of one forecast file into step t of the mapping.
class StepAssembler {
 public:
  StepAssembler(unsigned char* map, const LevelLookup& lookup, int workers)
      : map_(map), lookup_(lookup), workers_(workers) {}

  core::Error run(const std::string& path, int64_t t) {
    auto grids = scan(path);
    if (!grids) return grids.error();
    return decode(path, t, *grids);
  }

 private:
  // Reads every message header of the file in stream order and groups the matching messages by
  // grid, so that each grid's messages are applied by one worker in order.
  core::Result<std::vector<GridWork>> scan(const std::string& path) {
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
      const int level = levelIndex(lookup_, m.surfaceValue);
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

  core::Error decode(const std::string& path, int64_t t, std::vector<GridWork>& grids) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    core::Error firstError;  // of the lowest message position, as a sequential pass would report
    int64_t firstPosition = 0;

    auto work = [&] {
      std::vector<double> values(static_cast<size_t>(kGridValues));
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= grids.size() || failed.load(std::memory_order_relaxed)) return;
        GridWork& g = grids[i];
        auto* dst = reinterpret_cast<float*>(map_ + cubeOffset(g.variable, t, g.level, 0));
        for (Message& m : g.messages) {
          auto n = m.decode(values.data(), values.size());
          if (!n) {
            std::lock_guard<std::mutex> lock(mu);
            if (!firstError || m.position < firstPosition) {
              firstError = core::Wrap(n.error(), "decode forecast file " + path);
              firstPosition = m.position;
            }
            failed.store(true, std::memory_order_relaxed);
            return;
          }
          m.release();
          // static_cast narrows with the current rounding mode: to nearest, ties to even.
          for (size_t j = 0; j < *n; ++j) dst[j] = static_cast<float>(values[j]);
        }
      }
    };

    const size_t threads = std::min(grids.size(), static_cast<size_t>(workers_));
    if (threads <= 1) {
      work();
    } else {
      std::vector<std::thread> pool;
      pool.reserve(threads - 1);
      for (size_t i = 1; i < threads; ++i) {
        try {
          pool.emplace_back(work);
        } catch (const std::system_error&) {
          break;  // fewer workers, same outcome
        }
      }
      work();
      for (auto& th : pool) th.join();
    }
    return firstError;
  }

  unsigned char* map_;
  const LevelLookup& lookup_;
  int workers_;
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
  StepAssembler assembler(part.data(), lookup, workers);
  for (size_t t = 0; t < steps.size(); ++t) {
    if (auto err = assembler.run(joinPath(dir, fileName(run, steps[t])), static_cast<int64_t>(t))) {
      return err;
    }
  }
  return part.commit(cubePath);
}

}  // namespace velmora::grib
