// Start-up time and idle memory of the real velmora-api. The executable is started again and
// again as an operator would restart it: an adoptable cube in place (a sparse full-size cube file
// named for a recent cycle and modified now, in a temporary data directory), a private
// redis-server, the scheduler off and the dataset address pointing where nothing listens. Each
// start gives:
//   - the time from spawning the process to its "service started successfully" line;
//   - once it serves and its memory has settled, its resident memory without the cube's mapping
//     (all of it, anonymous, file-backed), read from /proc/PID/smaps;
//   - the time of its first request, whose "request error" entry carries the process's first
//     stack trace, and the resident memory after it.
//
// Prints one line per figure, "figure <name> <value> <unit> <target>" (target "-" when none),
// after a line per start.
//
// With --terrain FILE the service also loads that GeoTIFF as its terrain model: a first start,
// not counted, prepares its grid in the data directory, and every counted start maps the
// prepared grid (the figures are then named startup.terrain.*). The memory figures leave out
// every mapping of a file in the data directory, the cube's and the terrain grid's alike: their
// pages come in as reads touch them.
//
// Usage: startup_bench [--runs N] [--terrain FILE] [executable]; the executable defaults to
// velmora-api in the build directory above this program's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/system.h"
#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
  std::exit(1);
}

// The service's environment: the inherited one without any ORVO_VELMORA_ setting, then ours.
std::vector<std::string> ServiceEnv(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORVO_VELMORA_", 13) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// A started service with its standard error read line by line.
class Service {
 public:
  Service(const std::string& path, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) Fail("cannot start " + path + ": " + core::ErrnoText(rc));
    fd_ = fds[0];
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }

  // The time from the spawn to the first line holding text; nullopt when the output ended or
  // the time ran out first.
  std::optional<Clock::duration> WaitForLine(const std::string& text, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return seen_ - started_;
      }
      if (!Read(deadline)) return std::nullopt;
    }
  }

  // Reads what the service wrote meanwhile, so that its pipe never fills.
  void Drain() {
    while (Read(Clock::now())) {
    }
    pending_.clear();
  }

  // Sends SIGTERM and waits for the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    while (Read(Clock::now() + 10s)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  // Appends what arrives before deadline; false on end of output or when nothing came in time.
  bool Read(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[8192];
    const ssize_t n = read(fd_, buf, sizeof buf);
    seen_ = Clock::now();
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  Clock::time_point started_;
  Clock::time_point seen_;
  std::string pending_;
};

struct Memory {
  double total_mb = 0;
  double anon_mb = 0;
  double file_mb() const { return total_mb - anon_mb; }
};

// The resident memory of pid from /proc/PID/smaps, without the mappings of files in the
// directory exclude.
Memory ResidentMemory(pid_t pid, const std::string& exclude) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps) Fail("cannot read /proc/" + std::to_string(pid) + "/smaps");
  Memory m;
  bool skip = false;
  std::string line;
  while (std::getline(smaps, line)) {
    // A field ("Rss:   284 kB") has its colon before any space; a mapping's header does not.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(' ') < colon) {
      // A mapping's header: "start-end perms offset dev inode   path".
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header >> std::ws, path);
      skip = path.starts_with(exclude + "/");
      continue;
    }
    if (skip) continue;
    const double kb = std::strtod(line.c_str() + colon + 1, nullptr);
    if (line.starts_with("Rss:")) m.total_mb += kb / 1024;
    if (line.starts_with("Anonymous:")) m.anon_mb += kb / 1024;
  }
  return m;
}

// The memory once it stops changing: two readings 100 ms apart within 1 %, after at least
// 200 ms, so that work the service does in the background after its start has ended.
Memory SettledMemory(Service& s, const std::string& exclude) {
  std::this_thread::sleep_for(200ms);
  Memory last = ResidentMemory(s.pid(), exclude);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    s.Drain();
    const Memory now = ResidentMemory(s.pid(), exclude);
    if (std::abs(now.total_mb - last.total_mb) <= 0.01 * last.total_mb) return now;
    last = now;
  }
  return last;
}

bool WaitForPort(int port, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (support::RawHttpConnection::Dial(port).ok()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

void Figure(const std::string& name, double value, const char* unit, const std::string& target) {
  std::printf("figure %s %.1f %s %s\n", name.c_str(), value, unit, target.c_str());
}

struct Run {
  double to_started_ms;
  Memory idle;
  double first_request_ms;
  Memory served;
};

// One start; its memory leaves out the mappings of the files of data_dir.
Run StartOnce(const std::string& exe, const std::vector<std::string>& settings,
              const std::string& data_dir, Clock::duration start_limit = 30s) {
  // A port of its own for every start: the last one's closed connections may still hold theirs.
  const int port = support::FreeLoopbackPort();
  std::vector<std::string> env = settings;
  env.push_back("ORVO_VELMORA_REST_PORT=" + std::to_string(port));
  Service s(exe, ServiceEnv(env));
  const auto started = s.WaitForLine("\"msg\":\"service started successfully\"", start_limit);
  if (!started) Fail("no \"service started successfully\" line from " + exe);
  if (!WaitForPort(port, 30s)) Fail("nothing listens on port " + std::to_string(port));
  Run run{Millis(*started), SettledMemory(s, data_dir), 0, {}};

  const Clock::time_point t0 = Clock::now();
  auto answer = support::RoundTrip(port,
                                   "POST /api/v1/prediction HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   30s);
  run.first_request_ms = Millis(Clock::now() - t0);
  if (!answer.ok()) Fail("first request: " + answer.error().Text());
  if (answer->status != 501) Fail("first request: status " + std::to_string(answer->status));
  run.served = SettledMemory(s, data_dir);

  const int status = s.Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the service did not stop cleanly");
  return run;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::bench;
  int runs = 20;
  std::string terrain;
  std::string exe =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "velmora-api")
          .string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--terrain" && i + 1 < argc) {
      terrain = argv[++i];
    } else if (!arg.starts_with("--")) {
      exe = arg;
    } else {
      Fail("usage: startup_bench [--runs N] [--terrain FILE] [executable]");
    }
  }

  std::unique_ptr<support::RedisServer> redis = support::RedisServer::Start();
  if (!redis) Fail("cannot start redis-server");
  support::TempDir data("velmora-startup-bench");
  if (data.path().empty()) Fail("cannot make a temporary directory");
  // A sparse cube of the full size for the newest cycle the service would fetch now: it is
  // adopted at start without reading a byte of it.
  const std::string cube = grib::CubePath(data.path(), grib::RunToFetch(core::SystemClock()));
  {
    std::ofstream(cube).close();
    if (truncate(cube.c_str(), grib::kCubeBytes) != 0) Fail("cannot size " + cube);
  }
  std::vector<std::string> settings = {
      "ORVO_VELMORA_REDIS_HOST=" + redis->host(),
      "ORVO_VELMORA_REDIS_PORT=" + std::to_string(redis->port()),
      "ORVO_VELMORA_GRIB_DIR=" + data.path(),
      "ORVO_VELMORA_SCHEDULER_ENABLED=false",
      "ORVO_VELMORA_GRIB_DATASET_URL=http://127.0.0.1:" +
          std::to_string(support::FreeLoopbackPort()) + "/",
  };

  std::string figure = "startup.";
  if (!terrain.empty()) {
    settings.push_back("ORVO_VELMORA_TERRAIN_FILE=" + terrain);
    figure = "startup.terrain.";
    std::printf("== startup: preparing the terrain model %s\n", terrain.c_str());
    const Clock::time_point t0 = Clock::now();
    (void)StartOnce(exe, settings, data.path(), std::chrono::hours(1));
    std::printf("first start with the terrain model (its preparation included): %.1f s\n",
                Millis(Clock::now() - t0) / 1000);
  }
  std::printf("== startup: %d starts of %s\n", runs, exe.c_str());
  std::printf("%4s %12s %10s %10s %10s %14s %10s %10s\n", "run", "started ms", "idle MB", "anon MB",
              "file MB", "1st request ms", "served MB", "anon MB");
  std::vector<double> started, total, anon, file, first, served_total, served_anon;
  for (int i = 0; i < runs; ++i) {
    const Run r = StartOnce(exe, settings, data.path());
    std::printf("%4d %12.1f %10.1f %10.1f %10.1f %14.1f %10.1f %10.1f\n", i + 1, r.to_started_ms,
                r.idle.total_mb, r.idle.anon_mb, r.idle.file_mb(), r.first_request_ms,
                r.served.total_mb, r.served.anon_mb);
    started.push_back(r.to_started_ms);
    total.push_back(r.idle.total_mb);
    anon.push_back(r.idle.anon_mb);
    file.push_back(r.idle.file_mb());
    first.push_back(r.first_request_ms);
    served_total.push_back(r.served.total_mb);
    served_anon.push_back(r.served.anon_mb);
  }
  Figure(figure + "to-started.median", Quantile(started, 0.5), "ms", "<50");
  Figure(figure + "to-started.p90", Quantile(started, 0.9), "ms", "-");
  Figure(figure + "idle-rss.total", Quantile(total, 0.5), "MB", "<30");
  Figure(figure + "idle-rss.anonymous", Quantile(anon, 0.5), "MB", "<10");
  Figure(figure + "idle-rss.file", Quantile(file, 0.5), "MB", "-");
  Figure(figure + "first-request.median", Quantile(first, 0.5), "ms", "-");
  Figure(figure + "first-request.p90", Quantile(first, 0.9), "ms", "-");
  Figure(figure + "served-rss.total", Quantile(served_total, 0.5), "MB", "-");
  Figure(figure + "served-rss.anonymous", Quantile(served_anon, 0.5), "MB", "-");
  return 0;
}
