/*
 * Ties one file descriptor and one read-only mapping to an object that owns both, so that a file's
 * bytes can be read straight from memory. Open builds a filled object, moves hand both resources
 * over and leave the source empty, and the destructor goes through Close. An empty object has fd_
 * -1 and data_ null, which Close and Retire both test, so repeated calls do nothing harmful.
 */
#include "internal/pkg/grib/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/core/system.h"

namespace velmora::grib {

MappedFile::~MappedFile() { (void)Close(""); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    (void)Close("");
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

core::Result<MappedFile> MappedFile::Open(const std::string& path, std::string_view what) {
  const std::string named = std::string(what) + " " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open " + named, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause of the failure is saved first.
    const int err = errno;
    close(fd);
    return core::OSError("stat " + named, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return core::New("map " + named + ": not a regular file");
  }
  // mmap rejects a length of zero, so an empty file gets its own error here.
  if (st.st_size == 0) {
    close(fd);
    return core::New("map " + named + ": the file is empty");
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    close(fd);
    return core::OSError("map " + named, err);
  }
  return MappedFile(fd, static_cast<const unsigned char*>(data), size);
}

core::Error MappedFile::Retire(std::string_view mapping, std::string_view what) {
  if (data_ == nullptr) return {};
  // MAP_FIXED swaps the pages in place, leaving no moment at which the range is unmapped. data_
  // and size_ stay set, so a later Close still unmaps the zero pages.
  void* zeros = mmap(const_cast<unsigned char*>(data_), size_, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (zeros == MAP_FAILED) {
    return core::OSError("replace " + std::string(mapping) + " mapping", errno);
  }
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return core::OSError("close " + std::string(what), errno);
  return {};
}

core::Error MappedFile::Close(std::string_view what) {
  if (data_ != nullptr) {
    (void)munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
  if (fd_ < 0) return {};
  // The descriptor is forgotten before close runs, so even a failed close is not repeated on a
  // number that may since belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return core::OSError("close " + std::string(what), errno);
  return {};
}

}  // namespace velmora::grib
