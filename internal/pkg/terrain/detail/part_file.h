#pragma once
// PartFile: the temporary "<grid>.part" a terrain grid is written into before it takes its name,
// so that a file under a grid's name is always complete: a preparation killed halfway leaves only
// a ".part", which no lookup reads.
//
// Its writer holds an exclusive flock(2) on it from before the file is truncated until after the
// rename (or the removal). Two preparations of one grid (two instances of the service started on
// the same data directory, or two loads in one process) therefore never write one file at once:
// the second waits for the first's lock and then finds the grid made. A ".part" left by a killed
// process holds no lock (the kernel drops it with the process), so the next preparation takes it
// over and truncates it.
//
// Movable, not copyable; used by one thread at a time.

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::terrain::detail {

class PartFile {
 public:
  // Opens or creates final_path + ".part" (0666 before the umask) and takes its lock, waiting for
  // a writer that holds it. The file is not truncated yet: the caller first looks whether the
  // writer it waited for made the grid. Fails with "open <part>: <reason>" or "lock <part>:
  // <reason>".
  static core::Result<PartFile> Lock(std::string final_path);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Unless committed: removes the file while the lock is still held (so that no later writer's
  // file is removed), then closes it, which drops the lock.
  ~PartFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Discards what a killed writer left and reserves bytes, so that a full disk fails here and
  // not halfway. Fails with "truncate <part>: <reason>" or "reserve <n> bytes for <part>:
  // <reason>".
  core::Error Reset(int64_t bytes);

  // Flushes the file to disk, renames it to its final path while the lock is held, closes it and
  // flushes the directory (best effort: a lost rename only means the grid is prepared again).
  // Fails with "flush <part>: <reason>" or "rename <part> <final>: <reason>"; the file is then
  // handled as one that was not committed.
  core::Error Commit();

 private:
  PartFile(std::string final_path, std::string path, int fd)
      : final_(std::move(final_path)), path_(std::move(path)), fd_(fd) {}

  std::string final_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace velmora::terrain::detail
