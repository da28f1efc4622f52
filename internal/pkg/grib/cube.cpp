#include "internal/pkg/grib/cube.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/core/system.h"

namespace velmora::grib {
namespace {

core::Error CheckIndex(int64_t variable, int64_t step, int64_t level) {
  if (variable < 0 || variable >= kCubeVariables || step < 0 || step >= kCubeSteps || level < 0 ||
      level >= kCubeLevels) {
    return core::New("cube index out of range: variable " + std::to_string(variable) + ", step " +
                     std::to_string(step) + ", level " + std::to_string(level));
  }
  return {};
}

}  // namespace

cube::~cube() { (void)Close(); }

cube::cube(cube&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

cube& cube::operator=(cube&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

core::Result<CubeGrid> cube::Grid(int64_t variable, int64_t step, int64_t level) const {
  if (auto err = CheckIndex(variable, step, level)) return err;
  if (data_ == nullptr) return core::New("cube is closed");
  const int64_t start = CubeOffset(variable, step, level, 0);
  const int64_t available = (size() - start) / 4;
  if (available <= 0) {
    return core::New("cube grid (variable " + std::to_string(variable) + ", step " +
                     std::to_string(step) + ", level " + std::to_string(level) +
                     ") lies beyond the end of the " + std::to_string(size()) + "-byte cube file");
  }
  const auto* base = static_cast<const unsigned char*>(data_) + start;
  return CubeGrid{reinterpret_cast<const float*>(base),
                  available < kGridValues ? available : kGridValues};
}

core::Result<float> cube::Value(int64_t variable, int64_t step, int64_t level, int64_t j) const {
  if (j < 0 || j >= kGridValues) {
    return core::New("cube grid value " + std::to_string(j) + " out of range");
  }
  auto g = Grid(variable, step, level);
  if (!g) return g.error();
  if (j >= g->count) {
    return core::New("cube value at byte " + std::to_string(CubeOffset(variable, step, level, j)) +
                     " lies beyond the end of the " + std::to_string(size()) + "-byte cube file");
  }
  return g->values[j];
}

core::Error cube::Retire() {
  if (data_ == nullptr) return {};
  void* zeros = mmap(const_cast<void*>(data_), size_, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (zeros == MAP_FAILED) return core::OSError("replace cube mapping", errno);
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return core::OSError("close cube file", errno);
  return {};
}

core::Error cube::Close() {
  if (data_ != nullptr) {
    (void)munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return core::OSError("close cube file", errno);
  return {};
}

core::Result<cube> openCube(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open cube file " + path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return core::OSError("stat cube file " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return core::New("map cube file " + path + ": not a regular file");
  }
  if (st.st_size == 0) {
    close(fd);
    return core::New("map cube file " + path + ": the file is empty");
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    close(fd);
    return core::OSError("map cube file " + path, err);
  }
  return cube(fd, data, size);
}

}  // namespace velmora::grib
