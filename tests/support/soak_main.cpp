// velmora-soak SECONDS: the real velmora-api under a steady mixed load for SECONDS while its
// weather updates keep running against the test mirror, then a short plain report on standard
// output: requests by kind and answer, errors by kind, the updates run, and the service's memory
// at the start of the load and at its end.
//
// It starts everything it needs in a temporary directory: a private redis-server, the test mirror
// serving a forecast fixture of a few grid points (so that an update takes about a second), and
// the service with an update every SOAK_UPDATE_INTERVAL, a dataset TTL of one second, so that
// every update run does its whole work, and retention of SOAK_RETAIN cycles, so that replaced
// cubes are unmapped. After each completed run the soak removes the cycle's forecast files, so
// that the next run downloads them again, and after every SOAK_ASSEMBLE_EVERY-th run the cube
// too, so that it is assembled again. A removed cube that the service still maps keeps its disk
// space (retention off, or a VELMORA_BIN that does not know the retention setting, never unmaps
// one): the soak stops removing cubes while five of them (6 GB) are held that way.
//
// Exit status 0 when every request got the answer its kind is owed, no update failed, the service
// logged no error of its own and no line that is not JSON, ran throughout and stopped cleanly on
// SIGTERM; 1 otherwise; 2 when the soak could not be set up.
//
// Settings (environment): SOAK_RATE (requests per second, default 300), SOAK_THREADS (default 4),
// SOAK_PREDICTIONS (default true), SOAK_UPDATE_INTERVAL (a duration of the service, default 10s),
// SOAK_ASSEMBLE_EVERY (default 3; 0: never), SOAK_RETAIN (ORVO_VELMORA_GRIB_RETAIN, default 2),
// SOAK_SEED (default: from the clock), SOAK_LOG (keep the service's log there), VELMORA_BIN (the
// executable; default velmora-api beside this program).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "tests/support/forecast_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/mirror.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/soak_figures.h"
#include "tests/support/soak_load.h"
#include "tests/support/soak_requests.h"
#include "tests/support/temp_dir.h"

namespace velmora::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr FixtureGrid kSmallGrid{4, 3};
constexpr int kMaxRemovedCubesHeld = 5;
constexpr size_t kMaxLogSamples = 10;

[[noreturn]] void SetupFailed(const std::string& why) {
  std::fprintf(stderr, "velmora-soak: %s\n", why.c_str());
  std::exit(2);
}

// The same once something has been started: returned from Run, so that the destructors stop the
// processes and remove the directory.
int CannotSetUp(const std::string& why) {
  std::fprintf(stderr, "velmora-soak: %s\n", why.c_str());
  return 2;
}

// Set by SIGINT and SIGTERM: the load ends early and the soak stops the service, cleans up and
// reports what it saw, instead of leaving the service and its helpers running.
volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

double EnvNumber(const char* name, double fallback, double min) {
  const std::string text = Env(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v >= min)) {
    char least[32];
    std::snprintf(least, sizeof least, "%g", min);
    SetupFailed(std::string(name) + "=" + text + ": not a number of at least " + least);
  }
  return v;
}

bool EnvBool(const char* name, bool fallback) {
  const std::string text = Env(name, "");
  if (text.empty()) return fallback;
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  SetupFailed(std::string(name) + "=" + text + ": expected true or false");
}

struct Settings {
  std::chrono::seconds duration{0};
  double rate = 300;
  int threads = 4;
  bool predictions = true;
  std::string update_interval = "10s";
  int assemble_every = 3;
  std::string retain = "2";
  uint64_t seed = 0;
  std::string log_path;  // empty: the work directory's, removed at the end
  std::string executable;
};

Settings ReadSettings(int argc, char** argv) {
  if (argc != 2) SetupFailed("usage: velmora-soak SECONDS");
  char* end = nullptr;
  const long seconds = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || seconds < 1) SetupFailed("SECONDS must be at least 1");
  Settings s;
  s.duration = std::chrono::seconds(seconds);
  s.rate = EnvNumber("SOAK_RATE", 300, 1);
  s.threads = static_cast<int>(EnvNumber("SOAK_THREADS", 4, 1));
  s.predictions = EnvBool("SOAK_PREDICTIONS", true);
  s.update_interval = Env("SOAK_UPDATE_INTERVAL", "10s");
  s.assemble_every = static_cast<int>(EnvNumber("SOAK_ASSEMBLE_EVERY", 3, 0));
  s.retain = Env("SOAK_RETAIN", "2");
  s.seed = static_cast<uint64_t>(
      EnvNumber("SOAK_SEED",
                static_cast<double>(std::chrono::system_clock::now().time_since_epoch() /
                                    std::chrono::seconds(1)),
                0));
  s.log_path = Env("SOAK_LOG", "");
  const std::string beside = std::filesystem::path(argv[0]).parent_path().string() + "/velmora-api";
  s.executable = Env("VELMORA_BIN", beside);
  return s;
}

// What the service's log lines say, counted as they are read.
class LogTally {
 public:
  explicit LogTally(const std::string& path) : out_(path) {}

  bool ok() const {
    core::MutexLock lock(mu_);
    return static_cast<bool>(out_);
  }

  // On the process's reading thread.
  void Add(const std::string& line, const JsonValue* json) {
    core::MutexLock lock(mu_);
    out_ << line << '\n';
    if (json == nullptr) {
      Sample(&plain_samples_, line);
      ++plain_;
      return;
    }
    const std::string msg = json->StringAt("msg");
    const std::string level = json->StringAt("level");
    if (msg == "executing GRIB update job") ++started_;
    if (msg == "GRIB update completed successfully") ++completed_;
    if (msg == "removed weather data of old cycles") {
      retained_removals_ += static_cast<uint64_t>(
          json->Find("files") != nullptr ? json->Find("files")->AsNumber() : 0);
    }
    if (msg == "GRIB update failed") {
      ++failed_;
      Sample(&error_samples_, msg + ": " + json->StringAt("error"));
      return;
    }
    // A failed update is also the scheduler's failed job; an error answer is the operation's
    // "request error", which the answer's check judges.
    if (msg == "job execution failed" || msg == "request error") return;
    if (level == "error" || level == "fatal") {
      ++errors_[msg];
      Sample(&error_samples_, line);
    }
  }

  void Flush() {
    core::MutexLock lock(mu_);
    out_.flush();
  }

  struct Counts {
    uint64_t started = 0, completed = 0, failed = 0, plain = 0;
    uint64_t retained_removals = 0;  // files the service's retention removed
    std::map<std::string, uint64_t> errors;
    std::vector<std::string> error_samples, plain_samples;
  };
  Counts Get() const {
    core::MutexLock lock(mu_);
    return {started_,           completed_, failed_,        plain_,
            retained_removals_, errors_,    error_samples_, plain_samples_};
  }

 private:
  static void Sample(std::vector<std::string>* samples, const std::string& line) {
    if (samples->size() < kMaxLogSamples) samples->push_back(line.substr(0, 400));
  }

  mutable core::Mutex mu_;
  std::ofstream out_ GUARDED_BY(mu_);
  uint64_t started_ GUARDED_BY(mu_) = 0;
  uint64_t completed_ GUARDED_BY(mu_) = 0;
  uint64_t failed_ GUARDED_BY(mu_) = 0;
  uint64_t plain_ GUARDED_BY(mu_) = 0;
  uint64_t retained_removals_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t> errors_ GUARDED_BY(mu_);
  std::vector<std::string> error_samples_ GUARDED_BY(mu_);
  std::vector<std::string> plain_samples_ GUARDED_BY(mu_);
};

bool IsForecastFile(const std::string& name) { return name.starts_with("gfs.t"); }
bool IsCube(const std::string& name) { return name.ends_with(".cube"); }

// Removes the data directory's files that match; how many went.
int RemoveFiles(const std::string& dir, bool (*match)(const std::string&)) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (match(e.path().filename().string()) && std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

// The lowest and highest of a figure over the run.
struct Range {
  double min = 0, max = 0;
  bool any = false;
  void Add(double v) {
    min = any ? std::min(min, v) : v;
    max = any ? std::max(max, v) : v;
    any = true;
  }
};

struct FigureRanges {
  Range rss, anon, file, pss, vm, files, cubes, removed;
  void Add(const ProcessFigures& f) {
    rss.Add(f.rss_mb);
    anon.Add(f.anon_mb);
    file.Add(f.file_mb);
    pss.Add(f.pss_mb);
    vm.Add(f.vm_gb);
    files.Add(f.open_files);
    cubes.Add(f.cube_mappings);
    removed.Add(f.removed_cubes_mapped);
  }
};

// Polls done until it holds, timeout passes or the soak is interrupted; whether it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline && !interrupted;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

std::string StatusList(const std::map<int, uint64_t>& statuses) {
  std::string out;
  for (const auto& [status, count] : statuses) {
    if (!out.empty()) out += ' ';
    out += std::to_string(status) + "×" + std::to_string(count);
  }
  return out.empty() ? "-" : out;
}

void PrintFigureRow(const char* name, const Range& r, double start, double end, const char* fmt) {
  char line[256];
  std::string f = std::string("  %-26s ") + fmt + " " + fmt + " " + fmt + " " + fmt + "\n";
  std::snprintf(line, sizeof line, f.c_str(), name, start, end, r.min, r.max);
  std::fputs(line, stdout);
}

// Removes what the next update run should find missing, once per completed run: the forecast
// files always, the cube every assemble_every-th run while the service holds few removed cubes.
class DataChurn {
 public:
  DataChurn(std::string dir, int assemble_every)
      : dir_(std::move(dir)), assemble_every_(assemble_every) {}

  void AfterRuns(uint64_t completed, const std::optional<ProcessFigures>& figures) {
    for (; handled_ < completed; ++handled_) {
      downloads_ += RemoveFiles(dir_, IsForecastFile) > 0 ? 1 : 0;
      if (assemble_every_ == 0 || (handled_ + 1) % static_cast<uint64_t>(assemble_every_) != 0) {
        continue;
      }
      if (figures && figures->removed_cubes_mapped >= kMaxRemovedCubesHeld) {
        ++assemblies_skipped_;
        continue;
      }
      assemblies_ += RemoveFiles(dir_, IsCube) > 0 ? 1 : 0;
    }
  }

  int downloads() const { return downloads_; }
  int assemblies() const { return assemblies_; }
  int assemblies_skipped() const { return assemblies_skipped_; }

 private:
  const std::string dir_;
  const int assemble_every_;
  uint64_t handled_ = 0;
  int downloads_ = 0;
  int assemblies_ = 0;
  int assemblies_skipped_ = 0;
};

void PrintReport(const Settings& s, const LoadTally& load, const LogTally::Counts& at_start,
                 const LogTally::Counts& at_end, const DataChurn& churn,
                 const ProcessFigures& first, const ProcessFigures& last,
                 const FigureRanges& ranges, const std::vector<std::string>& failures) {
  const double secs = load.elapsed.count();
  std::printf(
      "\nrequests: %llu sent in %.0f s (%.1f/s), %llu answered, %llu unexpected answers, "
      "%llu connection errors; %llu connections, %llu sent over a second late\n",
      static_cast<unsigned long long>(load.Sent()), secs,
      secs > 0 ? static_cast<double>(load.Sent()) / secs : 0.0,
      static_cast<unsigned long long>(load.Answered()),
      static_cast<unsigned long long>(load.Unexpected()),
      static_cast<unsigned long long>(load.ConnectionErrors()),
      static_cast<unsigned long long>(load.connections),
      static_cast<unsigned long long>(load.late));
  std::printf("  %-20s %9s  %-8s %-24s %10s %11s\n", "kind", "sent", "owed", "answered",
              "unexpected", "conn errors");
  const auto kinds = SoakKinds();
  for (size_t i = 0; i < kinds.size() && i < load.kinds.size(); ++i) {
    const KindTally& k = load.kinds[i];
    std::printf("  %-20s %9llu  %-8d %-24s %10llu %11llu\n", std::string(kinds[i].name).c_str(),
                static_cast<unsigned long long>(k.sent), ExpectedStatus(kinds[i], s.predictions),
                StatusList(k.statuses).c_str(), static_cast<unsigned long long>(k.unexpected),
                static_cast<unsigned long long>(k.connection_errors));
  }
  for (const auto& [what, count] : load.unexpected) {
    std::printf("  unexpected: %s: %llu\n", what.c_str(), static_cast<unsigned long long>(count));
  }
  for (const auto& [what, count] : load.connection_errors) {
    std::printf("  connection error: %s: %llu\n", what.c_str(),
                static_cast<unsigned long long>(count));
  }
  for (const std::string& sample : load.samples) std::printf("  e.g. %s\n", sample.c_str());

  std::printf(
      "\nupdates during the load: %llu started, %llu completed, %llu failed; forecast files "
      "removed after %d runs (the next downloads them again), the cube after %d (the next "
      "assembles it again)",
      static_cast<unsigned long long>(at_end.started - at_start.started),
      static_cast<unsigned long long>(at_end.completed - at_start.completed),
      static_cast<unsigned long long>(at_end.failed - at_start.failed), churn.downloads(),
      churn.assemblies());
  if (churn.assemblies_skipped() > 0) {
    std::printf(" (%d assemblies skipped: %d removed cubes still mapped)",
                churn.assemblies_skipped(), kMaxRemovedCubesHeld);
  }
  if (at_end.retained_removals > at_start.retained_removals) {
    std::printf(
        "; retention removed %llu files",
        static_cast<unsigned long long>(at_end.retained_removals - at_start.retained_removals));
  }
  std::printf("\n");
  for (const auto& [msg, count] : at_end.errors) {
    std::printf("  logged error: %s: %llu\n", msg.c_str(), static_cast<unsigned long long>(count));
  }
  for (const std::string& line : at_end.error_samples) std::printf("  e.g. %s\n", line.c_str());
  if (at_end.plain > 0) {
    std::printf("  lines that are not JSON: %llu\n", static_cast<unsigned long long>(at_end.plain));
  }
  for (const std::string& line : at_end.plain_samples) std::printf("  e.g. %s\n", line.c_str());

  std::printf("\nservice (/proc)                 start        end        min        max\n");
  PrintFigureRow("resident MB", ranges.rss, first.rss_mb, last.rss_mb, "%10.1f");
  PrintFigureRow("  anonymous MB", ranges.anon, first.anon_mb, last.anon_mb, "%10.1f");
  PrintFigureRow("  file-backed MB", ranges.file, first.file_mb, last.file_mb, "%10.1f");
  PrintFigureRow("proportional (Pss) MB", ranges.pss, first.pss_mb, last.pss_mb, "%10.1f");
  PrintFigureRow("address space GB", ranges.vm, first.vm_gb, last.vm_gb, "%10.1f");
  PrintFigureRow("open files", ranges.files, first.open_files, last.open_files, "%10.0f");
  PrintFigureRow("cube mappings", ranges.cubes, first.cube_mappings, last.cube_mappings, "%10.0f");
  PrintFigureRow("removed cubes mapped", ranges.removed, first.removed_cubes_mapped,
                 last.removed_cubes_mapped, "%10.0f");

  std::printf("\n");
  for (const std::string& f : failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("%s\n", failures.empty() ? "PASS" : "FAIL");
  std::fflush(stdout);
}

int Run(const Settings& s) {
  TempDir work("velmora-soak");
  if (work.path().empty()) return CannotSetUp("cannot create a temporary directory");
  const std::string mirror_dir = work.path() + "/mirror";
  const std::string data_dir = work.path() + "/data";
  std::filesystem::create_directories(mirror_dir);
  std::filesystem::create_directories(data_dir);
  const std::string log_path = s.log_path.empty() ? work.path() + "/service.log" : s.log_path;
  // The error lines seen so far, and where the whole log is kept, for a start that failed: the
  // work directory and the log in it are removed on return.
  auto error_lines = [&](const LogTally& tally) {
    std::string out;
    for (const std::string& sample : tally.Get().error_samples) out += "\n  " + sample;
    return out + (s.log_path.empty() ? "\n(SOAK_LOG=<file> keeps the service's log)"
                                     : "\nthe service's log: " + s.log_path);
  };

  std::unique_ptr<RedisServer> redis = RedisServer::Start();
  if (redis == nullptr) return CannotSetUp("redis-server did not start");
  if (core::Error err = WriteForecastFixture(mirror_dir, kSmallGrid))
    return CannotSetUp(err.Text());
  std::unique_ptr<Mirror> mirror = Mirror::Start(mirror_dir);
  if (mirror == nullptr) return CannotSetUp("the mirror did not start");

  auto log = std::make_shared<LogTally>(log_path);
  if (!log->ok()) return CannotSetUp("cannot write " + log_path);
  const int port = FreeLoopbackPort();
  ProcessOptions options;
  options.path = s.executable;
  options.env = {
      "ORVO_VELMORA_REDIS_HOST=" + redis->host(),
      "ORVO_VELMORA_REDIS_PORT=" + std::to_string(redis->port()),
      "ORVO_VELMORA_REST_PORT=" + std::to_string(port),
      "ORVO_VELMORA_GRIB_DIR=" + data_dir,
      "ORVO_VELMORA_GRIB_DATASET_URL=" + mirror->RootURL(),
      // Every installed cycle is older than a second: each run does its whole work.
      "ORVO_VELMORA_GRIB_TTL=1s",
      "ORVO_VELMORA_GRIB_UPDATER_INTERVAL=" + s.update_interval,
      "ORVO_VELMORA_GRIB_UPDATER_TIMEOUT=" + s.update_interval,
      std::string("ORVO_VELMORA_PREDICTION_ENABLED=") + (s.predictions ? "true" : "false"),
  };
  // An executable that does not know the setting ignores it; its replaced cubes stay mapped.
  options.env.push_back("ORVO_VELMORA_GRIB_RETAIN=" + s.retain);
  options.keep_lines = false;
  options.on_line = [log](const std::string& line, const JsonValue* json) { log->Add(line, json); };
  auto started = Process::Start(std::move(options));
  if (!started.ok()) return CannotSetUp(started.error().Text());
  std::unique_ptr<Process> service = std::move(started).value();

  std::printf(
      "soak: %lld s at %.0f requests/s on %d threads, predictions %s, updates every %s, "
      "seed %llu\n",
      static_cast<long long>(s.duration.count()), s.rate, s.threads, s.predictions ? "on" : "off",
      s.update_interval.c_str(), static_cast<unsigned long long>(s.seed));
  std::fflush(stdout);

  std::optional<ExitStatus> exit;
  auto ended = [&] {
    if (!exit) exit = service->WaitExit(0ms);
    return exit.has_value();
  };
  const bool first_update = WaitFor(
      [&] {
        const LogTally::Counts c = log->Get();
        return ended() || c.completed + c.failed > 0;
      },
      120s);
  if (!first_update || ended() || log->Get().completed == 0) {
    log->Flush();
    return CannotSetUp("the service's first update did not complete" + error_lines(*log));
  }
  if (!WaitFor([&] { return ended() || RawHttpConnection::Dial(port).ok(); }, 30s) || ended()) {
    log->Flush();
    return CannotSetUp("the service does not accept connections" + error_lines(*log));
  }

  DataChurn churn(data_dir, s.assemble_every);
  const std::optional<ProcessFigures> at_start = ReadProcessFigures(service->pid());
  if (!at_start) return CannotSetUp("cannot read the service's figures from /proc");
  FigureRanges ranges;
  ranges.Add(*at_start);
  churn.AfterRuns(log->Get().completed, at_start);
  const LogTally::Counts counts_at_start = log->Get();

  LoadOptions load_options;
  load_options.port = port;
  load_options.rate = s.rate;
  load_options.threads = s.threads;
  load_options.predictions = s.predictions;
  load_options.duration = s.duration;
  load_options.seed = s.seed;
  LoadRun load(load_options);

  std::vector<std::string> failures;
  ProcessFigures last = *at_start;
  const auto begin = Clock::now();
  auto next_progress = begin + 10s;
  while (Clock::now() < begin + s.duration) {
    std::this_thread::sleep_for(200ms);
    if (ended() || interrupted) {
      load.Stop();
      break;
    }
    std::optional<ProcessFigures> f = ReadProcessFigures(service->pid());
    // A process on its way out has closed its files and dropped its mappings: that reading is
    // of no process that served.
    if (ended()) f.reset();
    if (f) {
      ranges.Add(*f);
      last = *f;
    }
    const LogTally::Counts c = log->Get();
    churn.AfterRuns(c.completed, f);
    if (Clock::now() >= next_progress) {
      next_progress += 10s;
      std::fprintf(
          stderr, "soak: %4lld s: %llu requests, %llu errors, %llu updates, resident %.0f MB\n",
          static_cast<long long>((Clock::now() - begin) / 1s),
          static_cast<unsigned long long>(load.Requests()),
          static_cast<unsigned long long>(load.Errors()),
          static_cast<unsigned long long>(c.completed - counts_at_start.completed), last.rss_mb);
    }
  }
  const LoadTally tally = load.Wait();
  if (!ended()) {
    if (const std::optional<ProcessFigures> f = ReadProcessFigures(service->pid())) {
      ranges.Add(*f);
      last = *f;
    }
  }
  const LogTally::Counts counts_at_end = log->Get();

  if (ended()) {
    std::ostringstream status;
    status << *exit;
    failures.push_back("the service ended during the load (" + status.str() + ")");
  } else if (!service->Signal(SIGTERM)) {
    failures.push_back("cannot signal the service");
  } else {
    const std::optional<ExitStatus> stop = service->WaitExit(60s);
    if (stop != ExitStatus::Exited(0)) {
      std::ostringstream status;
      if (stop) {
        status << *stop;
      } else {
        status << "still running after 60 s";
      }
      failures.push_back("the service did not stop cleanly on SIGTERM (" + status.str() + ")");
    }
  }
  log->Flush();
  if (tally.Unexpected() > 0) failures.push_back("unexpected answers");
  if (tally.ConnectionErrors() > 0) failures.push_back("connection errors");
  if (counts_at_end.failed > 0) failures.push_back("failed updates");
  if (!counts_at_end.errors.empty()) failures.push_back("errors in the service's log");
  if (counts_at_end.plain > 0) failures.push_back("lines in the service's log that are not JSON");
  if (counts_at_end.completed == counts_at_start.completed && s.duration >= 30s) {
    failures.push_back("no update completed during the load");
  }
  if (interrupted) std::printf("\ninterrupted: the load ended early\n");
  PrintReport(s, tally, counts_at_start, counts_at_end, churn, *at_start, last, ranges, failures);
  if (!s.log_path.empty()) std::printf("the service's log: %s\n", s.log_path.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace velmora::support

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, velmora::support::OnInterrupt);
  signal(SIGTERM, velmora::support::OnInterrupt);
  return velmora::support::Run(velmora::support::ReadSettings(argc, argv));
}
