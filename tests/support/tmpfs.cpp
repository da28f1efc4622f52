#include "tests/support/tmpfs.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

#include "pkg/core/system.h"

namespace velmora::support {

const core::Error ErrMountNotPermitted = core::New("mounting is not permitted here");

namespace {

bool NotPermitted(int err) { return err == EPERM || err == EACCES; }

// 0 once the calling thread is in a namespace of its own with private mounts, else the errno of
// the failed step. Tried once per process: the tests that mount all run on one thread.
int EnterPrivateNamespace() {
  static const int result = [] {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    // Mounts copied from a shared parent would still pass new mounts on to the parent's peers.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  return result;
}

std::string SizeOption(int64_t size) { return "size=" + std::to_string(size) + ",mode=0755"; }

}  // namespace

core::Result<std::unique_ptr<Tmpfs>> Tmpfs::Mount(std::string dir, int64_t size) {
  const int ns = EnterPrivateNamespace();
  const std::string options = SizeOption(size);
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const int err = errno;
    std::string what = "mount tmpfs on " + dir;
    if (ns != 0) what += " (no mount namespace of its own: " + core::ErrnoText(ns) + ")";
    if (NotPermitted(err)) return core::Wrap(ErrMountNotPermitted, what);
    return core::OSError(what, err);
  }
  return std::unique_ptr<Tmpfs>(new Tmpfs(std::move(dir)));
}

Tmpfs::~Tmpfs() { umount2(dir_.c_str(), MNT_DETACH); }

core::Error Tmpfs::Resize(int64_t size) {
  const std::string options = SizeOption(size);
  if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    return core::OSError("remount tmpfs on " + dir_, errno);
  }
  return {};
}

}  // namespace velmora::support
