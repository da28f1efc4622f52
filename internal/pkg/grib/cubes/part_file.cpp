#include "internal/pkg/grib/cubes/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/core/system.h"

namespace velmora::grib::cubes {

const core::Error ErrPartFileBusy = core::New("being written by another writer");

namespace {

// Another writer may remove or rename the file between our open and our lock (it held the lock
// then); the lock is only worth something on the inode that the path still names.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

core::Result<PartFile> PartFile::Create(std::string final_path, Leftover leftover) {
  std::string path = final_path + ".part";
  // Each retry follows a writer that finished with the file while we opened it; a handful is far
  // more than such a race can produce.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // No O_TRUNC: the file may still be another writer's until the lock says otherwise.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return core::OSError("open " + path, errno);
    int rc;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) return core::Wrap(ErrPartFileBusy, "lock " + path);
      return core::OSError("lock " + path, err);
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    // Truncation discards what a killed writer left behind.
    if (ftruncate(fd, 0) != 0) {
      const int err = errno;
      close(fd);
      return core::OSError("truncate " + path, err);
    }
    return PartFile(std::move(final_path), std::move(path), fd, leftover);
  }
  return core::Wrap(ErrPartFileBusy, "lock " + path);
}

PartFile::PartFile(PartFile&& other) noexcept
    : final_(std::move(other.final_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      leftover_(other.leftover_),
      committed_(other.committed_) {}

PartFile::~PartFile() {
  if (fd_ < 0) return;
  if (!committed_ && leftover_ == Leftover::kRemove) unlink(path_.c_str());
  close(fd_);
}

core::Error PartFile::Commit() {
  if (rename(path_.c_str(), final_.c_str()) != 0) {
    return core::OSError("rename " + path_ + " " + final_, errno);
  }
  committed_ = true;
  // The writer has flushed what matters; a failing close cannot undo the rename either.
  close(std::exchange(fd_, -1));
  return {};
}

}  // namespace velmora::grib::cubes
