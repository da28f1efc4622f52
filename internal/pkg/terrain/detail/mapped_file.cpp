/*
 * Owns one read-only mapping of a whole file and unmaps it exactly once. Open builds the mapping,
 * moves hand it over and leave the source empty, and Reset, reached from the destructor and move
 * assignment, releases it. A null pointer marks an object that owns nothing.
 */
#include "internal/pkg/terrain/detail/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/core/system.h"

namespace velmora::terrain::detail {

MappedFile::~MappedFile() { Reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the data it is about to keep.
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::Reset() {
  if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

core::Result<MappedFile> MappedFile::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open " + path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(fd);
    return core::OSError("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return core::New("map " + path + ": not a regular file");
  }
  // mmap rejects a length of zero with a bare EINVAL, so an empty file gets its own message.
  if (st.st_size == 0) {
    close(fd);
    return core::New("map " + path + ": the file is empty");
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  close(fd);
  if (data == MAP_FAILED) return core::OSError("map " + path, err);
  return MappedFile(static_cast<const unsigned char*>(data), size);
}

}  // namespace velmora::terrain::detail
