/*
 * Runs a child through posix_spawn and turns the output it writes to one shared pipe into lines
 * that tests can wait for and query. Start prepares the pipe, attributes, arguments and
 * environment; the constructor then starts a thread in ReadLoop, which cuts the bytes into lines
 * and hands them to AddLine. mu_ guards the line lists and the flags, and cv_ wakes waiting
 * callers on new output or its end. Whichever of WaitExit and the destructor reaps the child sets
 * reaped_, after which pid_ is no longer signalled.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "pkg/core/system.h"

extern char** environ;

namespace velmora::support {

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.signal != 0)
    return os << "killed by signal " << s.signal << " (" << strsignal(s.signal) << ")";
  return os << "exit status " << s.code;
}

namespace {

constexpr std::string_view kServicePrefix = "ORVO_VELMORA_";

// Inherited entries go in first, then those in options.env overwrite them by name: an inherited
// A=1 with A=2 in options.env gives A=2. An entry without "=" is dropped.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;  // name → whole entry; the first of a name wins
  auto add = [&vars](const std::string& entry, bool replace) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    std::string name = entry.substr(0, eq);
    if (replace) {
      vars[name] = entry;
    } else {
      vars.emplace(name, entry);
    }
  };
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // The prefix is filtered from inherited entries only, so a test can still set such variables
      // through options.env.
      if (entry.rfind(kServicePrefix, 0) != 0) add(entry, false);
    }
  }
  for (const std::string& entry : options.env) add(entry, true);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// The first line of each sanitizer's report, as it prints them to standard error.
bool StartsSanitizerReport(std::string_view line) {
  // The marks are searched for anywhere in the line, since a source position or a process number
  // may come before them.
  for (std::string_view mark : {": runtime error: ", "ERROR: AddressSanitizer",
                                "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// waitpid is called without WUNTRACED, so a status here means an exit or a death by signal, not a
// stop.
ExitStatus Decode(int wstatus) {
  if (WIFSIGNALED(wstatus)) return ExitStatus::Killed(WTERMSIG(wstatus));
  return ExitStatus::Exited(WEXITSTATUS(wstatus));
}

}  // namespace

core::Result<std::unique_ptr<Process>> Process::Start(ProcessOptions options) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children, which would otherwise hold the pipe open
  // and delay its end. The dup2 copies made for the child do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return core::OSError("pipe2", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, all;
  sigemptyset(&mask);
  sigfillset(&all);
  for (int sig : options.blocked_signals) sigaddset(&mask, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Ignored signals stay ignored across exec, so they are set back to default here.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's pid its group id, which is what lets the destructor kill -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text = {options.path};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, so it must not change until the spawn is done.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up on the test's PATH, as a shell would.
  auto spawn = options.path.find('/') == std::string::npos ? posix_spawnp : posix_spawn;
  int rc = spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, the reader would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return core::OSError("spawn " + options.path, rc);
  }
  return std::unique_ptr<Process>(new Process(pid, fds[0], std::move(options)));
}

Process::Process(pid_t pid, int fd, ProcessOptions options)
    : pid_(pid), fd_(fd), on_line_(std::move(options.on_line)), keep_lines_(options.keep_lines) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Process::~Process() {
  {
    core::MutexLock lock(mu_);
    // A reaped pid may already belong to another process, so it must not be killed.
    if (!reaped_) {
      // The whole group: a helper's own children go too.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int wstatus = 0;
      while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    // A descendant that left the group can keep the pipe open, so the reader is told to stop
    // instead of waiting for end of file. The lock is released before the join because ReadLoop
    // takes it too.
    stop_ = true;
  }
  reader_.join();
  close(fd_);
  const char* reports = std::getenv("VELMORA_SANITIZER_REPORTS");
  core::MutexLock lock(mu_);
  if (sanitizer_report_ && reports != nullptr && *reports != '\0') {
    std::ofstream out(std::string(reports) + "/child." + std::to_string(pid_));
    for (const std::string& line : lines_) out << line << '\n';
  }
}

void Process::ReadLoop() {
  std::string pending;
  char buf[8192];
  for (;;) {
    {
      core::MutexLock lock(mu_);
      if (stop_) break;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a set stop_ goes unnoticed when the child is silent.
    int n = poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    core::MutexLock lock(mu_);
    if (got <= 0) {
      // A last line without a newline is still delivered.
      if (!pending.empty()) AddLine(std::move(pending));
      eof_ = true;
      cv_.SignalAll();
      break;
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    // With "a\nb\nc" pending, this adds "a" and "b" and leaves "c" for the next read to complete.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      AddLine(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    cv_.SignalAll();
  }
}

void Process::AddLine(std::string line) {
  std::optional<JsonValue> json;
  if (!line.empty() && line.front() == '{') {
    json = JsonValue::Parse(line);
    if (json && !json->IsObject()) json.reset();
  }
  // A JSON log line that quotes a report does not count as one.
  if (!json && StartsSanitizerReport(line)) sanitizer_report_ = true;
  // The callback runs with mu_ held, which is why it must not call back into the Process.
  if (on_line_) on_line_(line, json ? &*json : nullptr);
  if (!keep_lines_ && !sanitizer_report_) return;
  lines_.push_back(std::move(line));
  // An entry is pushed even when empty, so that json_ keeps the same indexes as lines_.
  json_.push_back(std::move(json));
}

bool Process::Signal(int sig) {
  core::MutexLock lock(mu_);
  if (reaped_) return false;
  return kill(pid_, sig) == 0;
}

std::optional<JsonValue> Process::WaitForMessage(std::string_view msg,
                                                 std::chrono::milliseconds timeout) {
  core::MutexLock lock(mu_);
  // Kept across wakeups, so each line is examined once.
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < json_.size(); ++seen) {
      if (json_[seen] && json_[seen]->StringAt("msg") == msg) return json_[seen];
    }
    if (eof_) return std::nullopt;
    // On a timeout the loop still goes round again if lines arrived meanwhile, so a late match is
    // not missed.
    if (!cv_.WaitUntil(mu_, deadline) && seen == json_.size()) return std::nullopt;
  }
}

std::optional<ExitStatus> Process::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  core::MutexLock lock(mu_);
  while (!reaped_) {
    int wstatus = 0;
    // WNOHANG keeps this from blocking with mu_ held, which would stall the reader.
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = Decode(wstatus);
      reaped_ = true;
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Waiting on cv_ rather than sleeping with mu_ held lets the reader go on meanwhile.
    cv_.WaitFor(mu_, std::chrono::milliseconds(5));
  }
  // The exit closes the child's end of the pipe; what it wrote last is still to be read.
  while (!eof_ && cv_.WaitUntil(mu_, deadline)) {
  }
  // The status is returned even if the deadline passed before the output ended. Later calls find
  // reaped_ set and return the same status.
  return status_;
}

std::vector<std::string> Process::Lines() const {
  core::MutexLock lock(mu_);
  return lines_;
}

std::vector<JsonValue> Process::JsonLines() const {
  core::MutexLock lock(mu_);
  std::vector<JsonValue> out;
  for (const auto& j : json_) {
    if (j) out.push_back(*j);
  }
  return out;
}

std::vector<JsonValue> Process::LinesWithMessage(std::string_view msg) const {
  core::MutexLock lock(mu_);
  std::vector<JsonValue> out;
  for (const auto& j : json_) {
    if (j && j->StringAt("msg") == msg) out.push_back(*j);
  }
  return out;
}

std::string Process::Transcript() const {
  core::MutexLock lock(mu_);
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string ApiExecutable() {
  const char* dir = std::getenv("VELMORA_BUILD_DIR");
  // An empty variable counts as unset, giving "./velmora-api".
  return std::string(dir != nullptr && *dir != '\0' ? dir : ".") + "/velmora-api";
}

}  // namespace velmora::support
