#include "internal/pkg/grib/cubes/assemble.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/cubes/detail/decode_pool.h"
#include "internal/pkg/grib/cubes/part_file.h"
#include "internal/pkg/grib/decode/grid_scan.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"

namespace velmora::grib::cubes {
namespace {

// A ".part" file of the assembly (the cube's or its heights file's), reserved at full length and
// mapped for writing. Unmapped on destruction; the PartFile removes the file unless it was
// committed. what names it in error texts ("cube file", "heights file").
class MappedPart {
 public:
  MappedPart(PartFile part, int64_t bytes, std::string what)
      : part_(std::move(part)), bytes_(bytes), what_(std::move(what)) {}
  MappedPart(const MappedPart&) = delete;
  MappedPart& operator=(const MappedPart&) = delete;
  ~MappedPart() { Unmap(); }

  core::Error Map() {
    int rc = 0;
    do {
      rc = posix_fallocate(part_.fd(), 0, bytes_);
    } while (rc == EINTR);
    if (rc != 0) {
      return core::OSError(
          "reserve " + std::to_string(bytes_) + " bytes for " + what_ + " " + part_.path(), rc);
    }
    void* map = mmap(nullptr, static_cast<size_t>(bytes_), PROT_READ | PROT_WRITE, MAP_SHARED,
                     part_.fd(), 0);
    if (map == MAP_FAILED) return core::OSError("map " + what_ + " " + part_.path(), errno);
    map_ = static_cast<unsigned char*>(map);
    return {};
  }

  unsigned char* Data() const { return map_; }
  int fd() const { return part_.fd(); }

  // Flushes the mapping and the file to disk and gives the file its final name.
  core::Error Commit(const std::string& final_path) {
    if (msync(map_, static_cast<size_t>(bytes_), MS_SYNC) != 0) {
      return core::OSError("flush " + what_ + " " + part_.path(), errno);
    }
    Unmap();
    if (fsync(part_.fd()) != 0) return core::OSError("flush " + what_ + " " + part_.path(), errno);
    if (core::Error err = part_.Commit()) return err;
    SyncDirectory(final_path);
    return {};
  }

 private:
  void Unmap() {
    if (map_ != nullptr) {
      munmap(map_, static_cast<size_t>(bytes_));
      map_ = nullptr;
    }
  }

  // Makes the rename itself durable. Best effort: the file is complete either way, and a lost
  // rename only means the cycle is assembled again.
  static void SyncDirectory(const std::string& target) {
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)fsync(fd);
      close(fd);
    }
  }

  PartFile part_;
  const int64_t bytes_;
  const std::string what_;
  unsigned char* map_ = nullptr;
};

// Creates and maps the ".part" file of final_path.
core::Result<std::unique_ptr<MappedPart>> CreatePart(const std::string& final_path, int64_t bytes,
                                                     const std::string& what) {
  auto part = PartFile::Create(final_path, PartFile::Leftover::kRemove);
  if (!part) return core::Wrap(part.error(), "create " + what);
  auto mapped = std::make_unique<MappedPart>(std::move(part).value(), bytes, what);
  if (core::Error err = mapped->Map()) return err;
  return mapped;
}

core::Error Assemble(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                     const std::string& cube_path, const std::string& heights_path, int workers,
                     Horizon horizon) {
  if (core::Error err = ctx.Err()) return err;
  const int64_t step_count = horizon.StepCount();
  auto cube = CreatePart(cube_path, CubeBytes(step_count), "cube file");
  if (!cube) return cube.error();
  std::unique_ptr<MappedPart> heights;
  if (!heights_path.empty()) {
    auto h = CreatePart(heights_path, HeightsBytes(step_count), "heights file");
    if (!h) return h.error();
    heights = std::move(h).value();
  }

  detail::DecodePool::Targets targets{(*cube)->Data(), (*cube)->fd()};
  targets.step_count = step_count;
  if (heights) {
    targets.heights = heights->Data();
    targets.heights_fd = heights->fd();
  }
  detail::DecodePool pool(ctx, targets, workers < 1 ? core::UsableCores() : workers);
  for (int64_t t = 0; t < step_count; ++t) {
    if (ctx.Done()) break;
    const std::string path = ForecastPath(dir, run, Horizon::StepHour(t));
    // The model's ground is the analysis': it does not change with the forecast.
    const decode::Selection select{.heights = heights != nullptr,
                                   .ground = heights != nullptr && t == 0};
    auto grids = decode::ScanForecastFile(path, run, select);
    if (!grids) {
      // An earlier step's decoding failure comes first, as in a sequential pass.
      core::Error earlier = pool.Finish();
      return earlier ? earlier : grids.error();
    }
    if (!pool.Submit(t, path, std::move(*grids))) break;
  }
  core::Error err = pool.Finish();
  // A run past its deadline must not publish a cube, even one that got complete.
  if (core::Error done = ctx.Err()) return done;
  if (err) return err;
  // The heights file takes its name first: a cube is used with heights only when its heights
  // file is whole, and a cube whose heights file was lost to a crash is still a cube.
  if (heights) {
    if (core::Error err = heights->Commit(heights_path)) return err;
  }
  return (*cube)->Commit(cube_path);
}

}  // namespace

core::Error assembleCube(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                         const std::string& cube_path) {
  return AssembleCubeWith(ctx, dir, run, cube_path, 0);
}

core::Error AssembleCubeWith(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                             const std::string& cube_path, int workers, Horizon horizon) {
  return Assemble(ctx, dir, run, cube_path, "", workers, horizon);
}

core::Error AssembleCubeAndHeights(const core::Context& ctx, const std::string& dir,
                                   core::TimePoint run, const std::string& cube_path,
                                   const std::string& heights_path, int workers, Horizon horizon) {
  return Assemble(ctx, dir, run, cube_path, heights_path, workers, horizon);
}

}  // namespace velmora::grib::cubes
