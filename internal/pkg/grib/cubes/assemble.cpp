#include "internal/pkg/grib/cubes/assemble.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/cubes/detail/decode_pool.h"
#include "internal/pkg/grib/cubes/part_file.h"
#include "internal/pkg/grib/decode/grid_scan.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"

namespace velmora::grib::cubes {
namespace {

// The cube's ".part" file, reserved at full length and mapped for writing. Unmapped on
// destruction; the PartFile removes the file unless it was committed.
class CubeWriter {
 public:
  explicit CubeWriter(PartFile part) : part_(std::move(part)) {}
  CubeWriter(const CubeWriter&) = delete;
  CubeWriter& operator=(const CubeWriter&) = delete;
  ~CubeWriter() { Unmap(); }

  core::Error Map() {
    int rc = 0;
    do {
      rc = posix_fallocate(part_.fd(), 0, kCubeBytes);
    } while (rc == EINTR);
    if (rc != 0) {
      return core::OSError(
          "reserve " + std::to_string(kCubeBytes) + " bytes for cube file " + part_.path(), rc);
    }
    void* map = mmap(nullptr, kCubeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, part_.fd(), 0);
    if (map == MAP_FAILED) return core::OSError("map cube file " + part_.path(), errno);
    map_ = static_cast<unsigned char*>(map);
    return {};
  }

  unsigned char* Data() const { return map_; }
  int fd() const { return part_.fd(); }

  // Flushes the mapping and the file to disk and gives the file its final name.
  core::Error Commit(const std::string& cube_path) {
    if (msync(map_, kCubeBytes, MS_SYNC) != 0) {
      return core::OSError("flush cube file " + part_.path(), errno);
    }
    Unmap();
    if (fsync(part_.fd()) != 0) return core::OSError("flush cube file " + part_.path(), errno);
    if (core::Error err = part_.Commit()) return err;
    SyncDirectory(cube_path);
    return {};
  }

 private:
  void Unmap() {
    if (map_ != nullptr) {
      munmap(map_, kCubeBytes);
      map_ = nullptr;
    }
  }

  // Makes the rename itself durable. Best effort: the cube is complete either way, and a lost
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
  unsigned char* map_ = nullptr;
};

}  // namespace

core::Error assembleCube(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                         const std::string& cube_path) {
  return AssembleCubeWith(ctx, dir, run, cube_path, 0);
}

core::Error AssembleCubeWith(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                             const std::string& cube_path, int workers) {
  if (core::Error err = ctx.Err()) return err;
  auto part = PartFile::Create(cube_path, PartFile::Leftover::kRemove);
  if (!part) return core::Wrap(part.error(), "create cube file");
  CubeWriter cube(std::move(part).value());
  if (core::Error err = cube.Map()) return err;

  detail::DecodePool pool(ctx, cube.Data(), cube.fd(), workers < 1 ? core::UsableCores() : workers);
  for (size_t t = 0; t < steps.size(); ++t) {
    if (ctx.Done()) break;
    const std::string path = ForecastPath(dir, run, steps[t]);
    auto grids = decode::ScanForecastFile(path, run);
    if (!grids) {
      // An earlier step's decoding failure comes first, as in a sequential pass.
      core::Error earlier = pool.Finish();
      return earlier ? earlier : grids.error();
    }
    if (!pool.Submit(static_cast<int64_t>(t), path, std::move(*grids))) break;
  }
  core::Error err = pool.Finish();
  // A run past its deadline must not publish a cube, even one that got complete.
  if (core::Error done = ctx.Err()) return done;
  if (err) return err;
  return cube.Commit(cube_path);
}

}  // namespace velmora::grib::cubes
