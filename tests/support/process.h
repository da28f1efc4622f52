#pragma once
// Process: a child process started by a test, with its standard output and standard error read
// line by line, for end-to-end tests of the real executable and for helper servers.
//
//   support::ProcessOptions options;
//   options.path = support::ApiExecutable();
//   options.env = {"ORVO_VELMORA_REST_PORT=18080"};
//   auto p = support::Process::Start(std::move(options));
//   ASSERT_TRUE(p.ok()) << p.error().Text();
//   ASSERT_TRUE((*p)->WaitForMessage("service started successfully", 10s));
//   (*p)->Signal(SIGTERM);
//   EXPECT_EQ((*p)->WaitExit(10s), support::ExitStatus::Exited(0));
//
// Lines that parse as a JSON object are kept as JsonValues as well as raw text; other lines
// (plain-text failure reports, a server's own log) are kept raw only. The child gets its own
// process group, an empty signal mask (see blocked_signals), default signal dispositions and
// /dev/null as standard input. The destructor kills a child that is still running (SIGKILL to its
// process group) and reaps it, so a failing test leaves nothing behind.
//
// In a sanitizer build (VELMORA_SANITIZER_REPORTS set, see cmake/sanitizers.cmake) a sanitizer
// report among the child's lines makes the destructor write the child's whole output into that
// folder, which fails the run: a report a sanitizer could only write to standard error is not
// lost when the test never looks at the child's exit status.
//
// Not copyable. All member functions are safe for concurrent use; a background thread reads the
// child's output from Start until the destructor.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "tests/support/json_value.h"

namespace velmora::support {

struct ProcessOptions {
  std::string path;               // the executable; a name without "/" is looked up on PATH
  std::vector<std::string> args;  // argv[1] onwards
  // "NAME=VALUE" entries on top of the inherited environment (they replace inherited ones).
  std::vector<std::string> env;
  // The child inherits the test's environment except every ORVO_VELMORA_ variable, so that a
  // developer's shell settings cannot change what a test sees. false: env alone.
  bool inherit_env = true;
  // Signals blocked in the child from its first instruction on (otherwise none), so a test can
  // have one pending before the program itself gets to run.
  std::vector<int> blocked_signals;
  // Called on the reading thread with each line as it is read (without its newline) and its
  // JSON object, or nullptr when the line is none. It must not call the Process's members.
  std::function<void(const std::string& line, const JsonValue* json)> on_line;
  // false: lines go to on_line only, so that a child that logs for hours costs no memory; the
  // snapshots and WaitForMessage then see nothing. A sanitizer report and what follows it are
  // still kept for the report folder.
  bool keep_lines = true;
};

// How a child ended: exited with a status, or killed by a signal.
struct ExitStatus {
  int code = -1;   // the exit status when exited
  int signal = 0;  // the signal number when killed

  static ExitStatus Exited(int code) { return {code, 0}; }
  static ExitStatus Killed(int sig) { return {-1, sig}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExitStatus& s);
};

class Process {
 public:
  // Starts the child. Fails when the pipe cannot be made or the executable cannot be run.
  static core::Result<std::unique_ptr<Process>> Start(ProcessOptions options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Sends sig to the child. False when it has already been reaped or kill fails.
  bool Signal(int sig);

  // The first JSON line whose "msg" is msg, among the lines read so far and those that follow,
  // waiting at most timeout; nullopt when none came in time or the output ended without one.
  std::optional<JsonValue> WaitForMessage(std::string_view msg, std::chrono::milliseconds timeout);

  // Waits at most timeout for the child to end and for its output to be read to the end.
  // nullopt when it is still running.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

  // Snapshots of what has been read so far.
  std::vector<std::string> Lines() const;
  std::vector<JsonValue> JsonLines() const;
  std::vector<JsonValue> LinesWithMessage(std::string_view msg) const;
  // Every line read so far, one per line, for failure messages.
  std::string Transcript() const;

 private:
  Process(pid_t pid, int fd, ProcessOptions options);
  void ReadLoop() EXCLUDES(mu_);
  void AddLine(std::string line) REQUIRES(mu_);

  const pid_t pid_;
  const int fd_;  // read end of the output pipe
  const std::function<void(const std::string&, const JsonValue*)> on_line_;
  const bool keep_lines_;

  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::vector<std::optional<JsonValue>> json_ GUARDED_BY(mu_);  // parallel to lines_
  bool eof_ GUARDED_BY(mu_) = false;
  bool reaped_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool sanitizer_report_ GUARDED_BY(mu_) = false;  // a line of one was read
  std::thread reader_;
};

// The velmora-api executable of the build being tested ($VELMORA_BUILD_DIR/velmora-api).
std::string ApiExecutable();

}  // namespace velmora::support
