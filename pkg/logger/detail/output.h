#pragma once
// The destination of encoded log lines: a file descriptor written with one write(2) per line
// under a mutex, so that lines of concurrent threads never mix, and a second descriptor on which
// the logger reports its own write failures as plain text.
//
// Safe for concurrent use. The descriptors are borrowed: the caller keeps them open for the
// Output's lifetime and closes them afterwards.

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace velmora::logger::detail {

class Output {
 public:
  Output(int fd, int error_fd) : fd_(fd), error_fd_(error_fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes line (a whole line, line feed included) completely, retrying on EINTR, short writes
  // and a full non-blocking descriptor. On failure a plain line saying why goes to the error
  // descriptor; the caller is not told.
  void WriteLine(std::string_view line);

  // Writes a plain line about a failure of the logger to the error descriptor.
  void ReportFailure(std::string_view line);

  // Asks the system to push what was written to its device. Descriptors that cannot be synced
  // (pipes, terminals, sockets) have nothing buffered and report success. Returns the failure
  // otherwise.
  core::Error Sync();

 private:
  // The lock orders the writes to both descriptors; it guards no member.
  const int fd_;
  const int error_fd_;
  core::Mutex mu_;
};

// Writes all of data to fd, retrying on EINTR, short writes and EAGAIN. Returns 0 or an errno.
int WriteAll(int fd, std::string_view data);

}  // namespace velmora::logger::detail
