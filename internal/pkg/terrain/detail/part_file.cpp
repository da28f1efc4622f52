#include "internal/pkg/terrain/detail/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/core/system.h"

namespace velmora::terrain::detail {
namespace {

// The writer we waited for may have renamed or removed the file meanwhile; a lock is only worth
// something on the inode that the path still names.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

core::Result<PartFile> PartFile::Lock(std::string final_path) {
  std::string path = final_path + ".part";
  // Each retry follows another preparer that finished (renamed or removed the file) while we
  // waited, which each does once: far fewer than this many are ever at it at once.
  for (int attempt = 0; attempt < 32; ++attempt) {
    // No O_TRUNC: the file may still be another writer's until the lock says otherwise.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return core::OSError("open " + path, errno);
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      close(fd);
      return core::OSError("lock " + path, err);
    }
    if (StillNamed(fd, path)) return PartFile(std::move(final_path), std::move(path), fd);
    close(fd);
  }
  return core::New("lock " + path + ": renamed or removed by other writers again and again");
}

PartFile::PartFile(PartFile&& other) noexcept
    : final_(std::move(other.final_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_) {}

PartFile::~PartFile() {
  if (fd_ < 0) return;
  if (!committed_) unlink(path_.c_str());
  close(fd_);
}

core::Error PartFile::Reset(int64_t bytes) {
  if (ftruncate(fd_, 0) != 0) return core::OSError("truncate " + path_, errno);
  int rc;
  do {
    rc = posix_fallocate(fd_, 0, bytes);
  } while (rc == EINTR);
  if (rc != 0) return core::OSError("reserve " + std::to_string(bytes) + " bytes for " + path_, rc);
  return {};
}

core::Error PartFile::Commit() {
  // Without the flush a crash soon after the rename could leave a grid of zeros under its name,
  // and a file under that name is trusted as complete.
  if (fsync(fd_) != 0) return core::OSError("flush " + path_, errno);
  if (rename(path_.c_str(), final_.c_str()) != 0) {
    return core::OSError("rename " + path_ + " " + final_, errno);
  }
  committed_ = true;
  close(std::exchange(fd_, -1));
  const auto slash = final_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : final_.substr(0, slash + 1);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

}  // namespace velmora::terrain::detail
