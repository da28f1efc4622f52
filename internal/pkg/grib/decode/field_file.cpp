/*
 * Opens a forecast file once and serves reads at given offsets from that one descriptor, which the
 * object owns from construction to destruction. The size is taken at open and not refreshed, so a
 * file that shrinks later shows up as a failed read.
 */
#include "internal/pkg/grib/decode/field_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/system.h"

namespace velmora::grib::decode {

core::Result<std::shared_ptr<const FieldFile>> FieldFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open forecast file " + path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    close(fd);
    return core::OSError("open forecast file " + path, err);
  }
  return std::shared_ptr<const FieldFile>(
      new FieldFile(path, fd, static_cast<uint64_t>(st.st_size)));
}

FieldFile::~FieldFile() { close(fd_); }

core::Error FieldFile::ReadAt(uint64_t offset, void* out, size_t n) const {
  auto* dst = static_cast<char*>(out);
  // pread may return fewer bytes than asked, so the loop advances until n reaches 0.
  while (n > 0) {
    const ssize_t r = pread(fd_, dst, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::OSError("read forecast file " + path_, errno);
    }
    // Without this, end of file would loop forever, as n would never shrink.
    if (r == 0) return core::New("read forecast file " + path_ + ": it ended early");
    dst += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

}  // namespace velmora::grib::decode
