#pragma once
// PartFile: the temporary "<final path>.part" that a forecast file or a cube is written into
// before it takes its final name, so that a file under a final name is always complete.
//
// Its writer holds an exclusive flock(2) on it from before the file is truncated until after the
// rename (or the removal), so two writers of one final path (two instances whose update runs
// both outlived the shared Redis lock, say) can never write one file at once: the second fails at
// once with ErrPartFileBusy, and the first goes on undisturbed. A ".part" file left by a killed
// process holds no lock (the kernel drops it with the process), so the next writer takes it over
// and truncates it. The lock also tells anyone else whether a ".part" file is still being
// written: if a non-blocking LOCK_EX on it fails, a writer is alive.
//
// A PartFile is movable, not copyable, and used by one thread at a time.

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::grib::cubes {

// The cause when another writer holds the ".part" file: "being written by another writer".
extern const core::Error ErrPartFileBusy;

class PartFile {
 public:
  // What the destructor does with a file that was not committed.
  enum class Leftover { kKeep, kRemove };

  // Opens or creates final_path + ".part" (0666 before the umask), takes its lock and truncates
  // it to zero length. Fails, leaving the file as it was, with "open <part>: <reason>", with
  // ErrPartFileBusy wrapped as "lock <part>" when another writer holds it, or with "truncate
  // <part>: <reason>".
  static core::Result<PartFile> Create(std::string final_path, Leftover leftover);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Unless committed: removes the file when Leftover::kRemove (while the lock is still held, so
  // that no new writer's file is removed), then closes it, which drops the lock.
  ~PartFile();

  // The open descriptor, read-write; owned by the PartFile.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Renames the file to its final path while the lock is held, then closes it (a failing close
  // is not reported: the caller flushes what it wrote first). Fails with "rename <part> <final>:
  // <reason>"; the file is then handled as one that was not committed.
  core::Error Commit();

 private:
  PartFile(std::string final_path, std::string path, int fd, Leftover leftover)
      : final_(std::move(final_path)), path_(std::move(path)), fd_(fd), leftover_(leftover) {}

  std::string final_;
  std::string path_;
  int fd_ = -1;
  Leftover leftover_ = Leftover::kKeep;
  bool committed_ = false;
};

}  // namespace velmora::grib::cubes
