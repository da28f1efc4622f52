// The life of the real velmora-api process: fatal configuration failures, the start lines, and
// the orderly stop on SIGINT and SIGTERM.
//
// Every start gets a private redis-server, a REST port of its own and a dataset address where
// nothing listens, so that no test reaches the network or a shared port. Tests that do not need
// the scheduler turn it off and give the service a temporary data directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_env.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::e2e {
namespace {

using namespace support;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 20s;

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = RedisServer::Start().release(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(redis_, nullptr) << "redis-server did not start";
    ASSERT_FALSE(data_.path().empty());
  }

  // What every start needs to stay on this machine: Redis, the REST port, the dataset address.
  static std::vector<std::string> IsolationEnv() {
    return IsolatedApiEnv(redis_, FreeLoopbackPort());
  }

  // IsolationEnv plus a private data directory and no scheduler, then extra (which wins).
  std::vector<std::string> QuietEnv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = IsolationEnv();
    env.push_back("ORVO_VELMORA_GRIB_DIR=" + data_.path());
    env.push_back("ORVO_VELMORA_SCHEDULER_ENABLED=false");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static RedisServer* redis_;
  TempDir data_;
};

RedisServer* StartupTest::redis_ = nullptr;

std::vector<JsonValue> FatalLines(const Process& p) {
  std::vector<JsonValue> out;
  for (const JsonValue& line : p.JsonLines()) {
    if (line.StringAt("level") == "fatal") out.push_back(line);
  }
  return out;
}

// The messages of the entry point's own start and stop lines, in the order written; the
// components' lines in between are left out.
std::vector<std::string> LifeLines(const Process& p) {
  std::vector<std::string> out;
  for (const JsonValue& line : p.JsonLines()) {
    std::string msg = line.StringAt("msg");
    if (msg == "service started" || msg == "service started successfully" ||
        msg == "received shutdown signal, stopping service") {
      out.push_back(msg);
    }
  }
  return out;
}

TEST_F(StartupTest, MalformedVariableEndsTheStartWithOneFatalLine) {
  struct Case {
    std::string variable;
    std::string value;
    std::string fatal;
    std::string error;
  };
  const std::string kService = "failed to load configuration";
  const std::string kServiceError = "failed to parse configuration";
  const Case cases[] = {
      {"ORVO_VELMORA_GRIB_PARALLEL", " 4", kService, kServiceError},
      {"ORVO_VELMORA_GRIB_TTL", "1d", kService, kServiceError},
      {"ORVO_VELMORA_GRIB_DATASET_URL", "http://[::1", kService, kServiceError},
      {"ORVO_VELMORA_GRIB_RETAIN", "-1", kService, kServiceError},
      {"ORVO_VELMORA_GRIB_DOWNLOAD", "some", kService, kServiceError},
      {"ORVO_VELMORA_REDIS_PORT", "3000000000", kService, kServiceError},
      {"ORVO_VELMORA_SCHEDULER_ENABLED", "yes", "failed to load scheduler configuration",
       "failed to parse scheduler configuration"},
      {"ORVO_VELMORA_GRIB_UPDATER_INTERVAL", "1d", "failed to load GRIB updater configuration",
       "failed to parse GRIB updater configuration"},
      {"ORVO_VELMORA_GRIB_UPDATER_TIMEOUT", "45", "failed to load GRIB updater configuration",
       "failed to parse GRIB updater configuration"},
      {"ORVO_VELMORA_REST_PORT", "+80 80", "failed to init transport config",
       "failed to parse REST configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=\"" + c.value + "\"");
    std::unique_ptr<Process> p = StartApi(QuietEnv({c.variable + "=" + c.value}));
    ASSERT_NE(p, nullptr);
    std::optional<ExitStatus> status = p->WaitExit(kWait);
    ASSERT_TRUE(status.has_value()) << p->Transcript();
    EXPECT_EQ(*status, ExitStatus::Exited(1)) << p->Transcript();

    std::vector<JsonValue> fatal = FatalLines(*p);
    ASSERT_EQ(fatal.size(), 1u) << p->Transcript();
    EXPECT_EQ(fatal[0].StringAt("msg"), c.fatal);
    EXPECT_EQ(fatal[0].StringAt("error"), c.error);
    EXPECT_NE(fatal[0].Find("stacktrace"), nullptr);
    // The report with the variable's name and reason stays inside the error: the log shows the
    // message only.
    EXPECT_THAT(p->Transcript(), Not(HasSubstr(c.variable)));
    // A fatal start runs no clean-up and never gets as far as the start lines.
    EXPECT_TRUE(p->LinesWithMessage("service started").empty());
    EXPECT_TRUE(p->LinesWithMessage("service stopped").empty());
  }
}

TEST_F(StartupTest, DefaultsAppearOnTheStartLine) {
  std::unique_ptr<Process> p = StartApi(IsolationEnv());
  ASSERT_NE(p, nullptr);
  std::optional<JsonValue> line = p->WaitForMessage("service started successfully", kWait);
  ASSERT_TRUE(line.has_value()) << p->Transcript();

  EXPECT_THAT(line->Keys(),
              ElementsAre("level", "ts", "caller", "msg", "grib_dir", "grib_ttl", "grib_cache_ttl",
                          "grib_parallel", "scheduler_enabled", "grib_update_interval"));
  EXPECT_EQ(line->StringAt("level"), "info");
  EXPECT_EQ(line->StringAt("grib_dir"), "/tmp/grib");
  EXPECT_EQ(line->Find("grib_ttl")->Text(), "86400");
  EXPECT_EQ(line->Find("grib_cache_ttl")->Text(), "3600");
  EXPECT_EQ(line->Find("grib_parallel")->Text(), "4");
  ASSERT_TRUE(line->Find("scheduler_enabled")->IsBool());
  EXPECT_TRUE(line->Find("scheduler_enabled")->AsBool());
  EXPECT_EQ(line->Find("grib_update_interval")->Text(), "21600");
  EXPECT_EQ(p->LinesWithMessage("service started").size(), 1u);

  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0)) << p->Transcript();
}

TEST_F(StartupTest, DisabledSchedulerStillShowsTheInterval) {
  std::unique_ptr<Process> p =
      StartApi(QuietEnv({"ORVO_VELMORA_GRIB_UPDATER_INTERVAL=90m", "ORVO_VELMORA_GRIB_TTL=1.5s",
                         "ORVO_VELMORA_GRIB_PARALLEL="}));
  ASSERT_NE(p, nullptr);
  std::optional<JsonValue> line = p->WaitForMessage("service started successfully", kWait);
  ASSERT_TRUE(line.has_value()) << p->Transcript();
  EXPECT_EQ(line->StringAt("grib_dir"), data_.path());
  EXPECT_EQ(line->Find("grib_ttl")->Text(), "1.5");
  EXPECT_EQ(line->Find("grib_parallel")->Text(), "4");
  ASSERT_TRUE(line->Find("scheduler_enabled")->IsBool());
  EXPECT_FALSE(line->Find("scheduler_enabled")->AsBool());
  EXPECT_EQ(line->Find("grib_update_interval")->Text(), "5400");

  ASSERT_TRUE(p->Signal(SIGINT));
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0)) << p->Transcript();
}

TEST_F(StartupTest, EitherSignalStopsTheServiceInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::unique_ptr<Process> p = StartApi(QuietEnv());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->WaitForMessage("service started successfully", kWait)) << p->Transcript();
    ASSERT_TRUE(p->Signal(sig));
    EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0)) << p->Transcript();

    EXPECT_THAT(LifeLines(*p), ElementsAre("service started", "service started successfully",
                                           "received shutdown signal, stopping service"))
        << p->Transcript();
    EXPECT_TRUE(FatalLines(*p).empty());
  }
}

// A SIGTERM that is already pending when main begins (the child starts with it blocked and the
// test sends it at once) must not cut the start short: the start completes, then the stop.
TEST_F(StartupTest, ASignalDuringTheStartIsHandledOnceTheStartIsDone) {
  ProcessOptions options;
  options.path = ApiExecutable();
  options.env = QuietEnv();
  options.blocked_signals = {SIGTERM};
  auto started = Process::Start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Process& p = **started;
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(kWait), ExitStatus::Exited(0)) << p.Transcript();
  EXPECT_THAT(LifeLines(p), ElementsAre("service started", "service started successfully",
                                        "received shutdown signal, stopping service"))
      << p.Transcript();
}

// The signal masks of one thread, from its /proc status file; nullopt once the thread is gone.
struct SignalMasks {
  uint64_t ignored = 0;
  uint64_t blocked = 0;
};

std::optional<SignalMasks> ReadSignalMasks(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  if (!in) return std::nullopt;
  SignalMasks masks;
  bool complete = false;
  std::string line;
  // The hexadecimal mask of the named field ("SigBlk:"), when line is that field.
  auto field = [&line](const char* name, uint64_t& out) {
    if (line.rfind(name, 0) != 0) return false;
    out = std::stoull(line.substr(std::strlen(name)), nullptr, 16);
    return true;
  };
  while (std::getline(in, line)) {
    if (field("SigBlk:", masks.blocked)) continue;
    if (field("SigIgn:", masks.ignored)) complete = true;
  }
  if (!complete) return std::nullopt;
  return masks;
}

// Only the main thread's sigwait may take SIGINT and SIGTERM: a thread that left them unblocked
// would be chosen for the default action and end the process without the orderly stop.
TEST_F(StartupTest, EveryThreadBlocksTheShutdownSignalsAndSigpipeIsIgnored) {
  std::unique_ptr<Process> p = StartApi(IsolationEnv());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForMessage("service started successfully", kWait)) << p->Transcript();
  auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
  const std::filesystem::path tasks = "/proc/" + std::to_string(p->pid()) + "/task";

  // The ignored set belongs to the whole process, so the main thread's says it for all.
  std::optional<SignalMasks> main_thread = ReadSignalMasks(tasks / std::to_string(p->pid()));
  ASSERT_TRUE(main_thread.has_value());
  EXPECT_NE(main_thread->ignored & bit(SIGPIPE), 0u);

  // The first update's short-lived threads (downloads, decoding) may end while they are read.
  // The kernel then shows every mask of the released thread as zero, and since no live thread
  // of this process can have an empty ignored set, such a reading is taken only from a thread
  // whose entry then goes away.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    // While the main thread waits in sigwait the kernel shows the awaited signals as unblocked
    // for it, so only the other threads' masks say something.
    if (task.path().filename() == std::to_string(p->pid())) continue;
    SCOPED_TRACE(task.path().string());
    std::optional<SignalMasks> masks = ReadSignalMasks(task.path());
    if (!masks.has_value()) continue;
    if (masks->ignored == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (std::filesystem::exists(task.path()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(std::filesystem::exists(task.path())) << "a live thread with no ignored signal";
      continue;
    }
    EXPECT_NE(masks->blocked & bit(SIGINT), 0u);
    EXPECT_NE(masks->blocked & bit(SIGTERM), 0u);
  }
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0)) << p->Transcript();
}

TEST_F(StartupTest, FurtherSignalsDuringTheStopChangeNothing) {
  std::unique_ptr<Process> p = StartApi(QuietEnv());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForMessage("service started successfully", kWait)) << p->Transcript();
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->WaitForMessage("received shutdown signal, stopping service", kWait))
      << p->Transcript();
  // The stop may already be over; a signal to an exited (unreaped) child is harmless.
  p->Signal(SIGTERM);
  p->Signal(SIGINT);
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0)) << p->Transcript();
  EXPECT_EQ(p->LinesWithMessage("received shutdown signal, stopping service").size(), 1u);
}

}  // namespace
}  // namespace velmora::e2e
