#pragma once
// Tmpfs: a file system of a given size mounted by a test over one of its directories, so that the
// test can fill a disk and grow it again.
//
// The mount is made in a mount namespace of the test process's own (entered once, by the thread
// that mounts first, with every mount in it private), so that it never shows outside the test and
// goes away with the process, whatever becomes of the test. Namespaces belong to threads: the
// mount is seen by the thread that mounted (tests run on the main thread) and by the threads and
// child processes started from it afterwards, not by threads that were already running. Where no
// namespace of its own can be had but mounting is allowed, the mount is made where the process
// is, and only the destructor takes it away.
//
// Not copyable; used from the thread that mounted it.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::support {

// The cause when this process may not mount file systems (no CAP_SYS_ADMIN, a seccomp filter):
// tests that need a mount skip then.
extern const core::Error ErrMountNotPermitted;

class Tmpfs {
 public:
  // Mounts a tmpfs of size bytes (whole pages) over dir, which must exist. Fails with
  // ErrMountNotPermitted wrapped with the reason when mounting is not allowed here, or with
  // "mount tmpfs on <dir>: <reason>".
  static core::Result<std::unique_ptr<Tmpfs>> Mount(std::string dir, int64_t size);

  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Unmounts; lazily, so that a process still using a file there lets go when it ends.
  ~Tmpfs();

  // Gives the file system a new size, keeping its files. A size below what the files take
  // fails ("remount tmpfs on <dir>: <reason>").
  core::Error Resize(int64_t size);

  const std::string& dir() const { return dir_; }

 private:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
};

}  // namespace velmora::support
