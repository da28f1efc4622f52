#include "internal/pkg/grib/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/core/semaphore.h"
#include "pkg/core/task_group.h"

namespace velmora::grib {
namespace {

// The system's text for err, lower-cased at the start as the rest of the log's texts are.
std::string ErrnoText(int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// An OS failure on a path: "open <path>: <reason>".
core::Error PathError(std::string_view op, const std::string& path, int err) {
  return core::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

// Owns the descriptor of the ".part" file; closes it last, whatever way fetch leaves.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string Downloader::fileURL(std::string_view date, int hour, int64_t step) const {
  return grib::fileURL(BaseURL, date, hour, step);
}

core::Error Downloader::Run(const core::Context& ctx, core::TimePoint run) const {
  // A semaphore of no slots would make the loop below wait forever.
  if (Parallel < 1) return core::New("parallel downloads must be at least 1");
  if (!Client) return core::New("downloader has no HTTP client");

  const std::string date = runDate(run);
  const int hour = runHour(run);
  auto with_cancel = core::WithCancelCause(ctx);
  const core::Context tasks = with_cancel.first;
  const core::CancelCauseFunc cancel = with_cancel.second;
  // The first failure is recorded and cancels the other tasks before its slot is given back, so
  // that no step dispatched after it starts a transfer and no error caused by the cancellation
  // can overtake it.
  std::mutex mu;
  core::Error first;
  core::Semaphore slots(Parallel);
  {
    core::TaskGroup group(tasks);
    for (int64_t step : steps) {
      // The wait for a slot deliberately ignores the context: every step is still dispatched, and
      // after a failure the remaining ones run on the cancelled context and fail at once.
      (void)slots.Acquire(core::Background());
      std::string url = fileURL(date, hour, step);
      std::string dest = joinPath(Dir, fileName(run, step));
      group.Go([&, url = std::move(url), dest = std::move(dest)] {
        core::Error err = fetch(tasks, url, dest);
        if (err) {
          std::lock_guard<std::mutex> lock(mu);
          if (!first) {
            first = err;
            cancel(err);
          }
        }
        slots.Release();
        return err;
      });
    }
    (void)group.Wait();
  }
  cancel(core::Error());
  return first;
}

core::Error Downloader::fetch(const core::Context& ctx, const std::string& url,
                              const std::string& dest) const {
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0) return {};

  const std::string part = dest + ".part";
  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return PathError("open", part, errno);

  auto status = Client->Get(
      ctx, url, [](const httpclient::Status& s) { return s.Code == 200; },
      httpclient::WriteTo(fd.get(), part));
  if (!status.ok()) return status.error();
  if (status->Code != 200) {
    return errcodes::Wrap(errcodes::ErrDownload, "bad status: " + status->Line);
  }
  // Without the flush a crash soon after the rename could leave a short file under the final
  // name, and a file under the final name is trusted as complete by every later update.
  if (::fsync(fd.get()) != 0) return PathError("sync", part, errno);
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return core::New("rename " + part + " " + dest + ": " + ErrnoText(errno));
  }
  return {};
}

}  // namespace velmora::grib
