#include "internal/pkg/grib/grib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/filepath.h"
#include "pkg/core/mutex.h"
#include "pkg/httpclient/client.h"
#include "pkg/redis/redis.h"
#include "tests/support/gribgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mirror.h"
#include "tests/support/redis_server.h"
#include "tests/support/self_memory.h"
#include "tests/support/temp_dir.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

// 2025-06-22 15:00 UTC: the run to fetch is 06 UTC of that day.
const TimePoint kNow{std::chrono::seconds(1750604400)};
// These cycles start 15, 9 and 3 hours before kNow. The 12 UTC one is later than the run to fetch
// at that time, so it is installed only where a test plants its cube.
const TimePoint kRun00{std::chrono::seconds(1750550400)};
const TimePoint kRun06{std::chrono::seconds(1750572000)};
const TimePoint kRun12{std::chrono::seconds(1750593600)};

// The real Redis adapter as the service sees it, counting the lock attempts that reach it.
class CountingRedis final : public RedisIface {
 public:
  explicit CountingRedis(redis::Client& r) : inner_(r) {}
  core::Result<std::string> Get(std::string_view key) override { return inner_.Get(key); }
  core::Result<ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                 core::Duration ttl) override {
    // Counted before the call is passed on, so a refused lock counts too.
    ++locks;
    auto release = inner_.Lock(ctx, key, ttl);
    if (!release.ok()) return release.error();
    // The adapter's own release handle is wrapped in the function type that the service's
    // interface asks for.
    return ReleaseFunc(std::move(release).value());
  }
  core::Error Set(std::string_view key, std::string_view value, core::Duration ttl) override {
    return inner_.Set(key, value, ttl);
  }
  std::atomic<int> locks{0};

 private:
  redis::Client& inner_;
};

void Touch(const std::string& path, TimePoint mtime, off_t size = 4096) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  const auto ns = mtime.time_since_epoch().count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

class GribServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = support::RedisServer::Start();
    ASSERT_NE(server_, nullptr);
    auto client = redis::Client::New(redis::Config{server_->host(), server_->port(), "", 0});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    redis_client_ = std::move(client).value();
    redis_ = std::make_shared<CountingRedis>(*redis_client_);
    files_ = std::make_unique<support::TempDir>("velmora-files");
    mirror_ = support::Mirror::Start(files_->path());
    ASSERT_NE(mirror_, nullptr);
    for (int64_t s : steps) Touch(files_->path() + "/" + fileName(kRun06, s), kNow, 0);
    http_ = std::make_shared<httpclient::Client>(httpclient::Options{5s});
  }

  ServiceConfig Config(const std::string& dir, core::Duration ttl = 24h) {
    ServiceConfig cfg;
    cfg.Dir = dir;
    cfg.TTL = ttl;
    cfg.CacheTTL = 1h;
    cfg.Redis = redis_;
    cfg.Parallel = 4;
    cfg.Client = http_;
    cfg.DatasetURL = boost::urls::url(mirror_->RootURL());
    cfg.Clock = &clock_;
    cfg.Logger = log_.logger();
    return cfg;
  }

  std::unique_ptr<Service> Make(const std::string& dir, core::Duration ttl = 24h) {
    auto s = New(Config(dir, ttl));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // The cycle of the installed dataset; nullopt for none. The test cubes hold no winds, so the
  // lease tells, not a read.
  static std::optional<TimePoint> InstalledRun(Service& s) {
    const live::DatasetLease lease = s.Lease();
    if (!lease) return std::nullopt;
    return lease.Run();
  }

  support::LogCapture log_;
  core::FakeClock clock_{kNow};
  // Members are destroyed in reverse order, so the Redis client goes before its server and the
  // mirror before the directory it serves. The adapter holds the client by reference and is
  // therefore declared after it.
  std::unique_ptr<support::RedisServer> server_;
  std::unique_ptr<redis::Client> redis_client_;
  std::shared_ptr<CountingRedis> redis_;
  std::unique_ptr<support::TempDir> files_;
  std::unique_ptr<support::Mirror> mirror_;
  std::shared_ptr<httpclient::Client> http_;
  support::TempDir dir_{"velmora-grib"};
};

TEST_F(GribServiceTest, NewCreatesTheDirectoryAndRefusesBadSettings) {
  const std::string nested = dir_.path() + "/a/b/";
  auto s = Make(nested);
  ASSERT_NE(s, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(InstalledRun(*s), std::nullopt);

  Touch(dir_.path() + "/file", kNow);
  EXPECT_FALSE(New(Config(dir_.path() + "/file/sub")).ok());

  for (const char* url : {"ftp://mirror.example/", "relative/path", "https://m.example/?q=1"}) {
    ServiceConfig cfg = Config(dir_.path());
    cfg.DatasetURL = boost::urls::url(url);
    EXPECT_FALSE(New(cfg).ok()) << url;
  }
}

TEST_F(GribServiceTest, AdoptsTheNewestCubeWithinItsLifetime) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, core::Duration>> files;  // name, age
    core::Duration ttl;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"exactly the lifetime old", {{"20250622_06.cube", 24h}}, 24h, kRun06},
      {"a second older", {{"20250622_06.cube", 24h + 1s}}, 24h, std::nullopt},
      {"lifetime 0 means a day", {{"20250622_06.cube", 23h}}, 0s, kRun06},
      {"newest wins", {{"20250622_06.cube", 2h}, {"20250622_12.cube", 1h}}, 24h, kRun12},
      {"ties go to the first name",
       {{"20250622_12.cube", 1h}, {"20250622_06.cube", 1h}},
       24h,
       kRun06},
      {"newest name does not parse",
       {{"20250622_06.cube", 2h}, {"latest.cube", 1h}},
       24h,
       std::nullopt},
      {"no cube files", {{"20250622_06.grib", 1h}}, 24h, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pattern characters in the directory's own name must not matter.
    const std::string dir = dir_.path() + "/[run*" + std::to_string(n++) + "]";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (auto [name, age] : c.files) Touch(dir + "/" + name, kNow - age, kGridBytes);
    auto s = Make(dir, c.ttl);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(InstalledRun(*s), c.want);
  }
  EXPECT_EQ(redis_->locks, 0);
}

TEST_F(GribServiceTest, UpdateOfAFreshDatasetTouchesNothing) {
  clock_.Set(kRun06 + 5h);
  Touch(dir_.path() + "/20250622_06.cube", kRun06 + 4h, kGridBytes);
  auto s = Make(dir_.path());
  ASSERT_EQ(InstalledRun(*s), kRun06);
  EXPECT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(redis_->locks, 0);
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(GribServiceTest, UpdateWhileAnotherInstanceHoldsTheLock) {
  auto s = Make(dir_.path());
  ASSERT_EQ(
      server_->Command({"SET", std::string(kUpdateLockKey), "someone-else", "PX", "60000"}).type,
      "status");
  core::Error err = s->Update(core::Background());
  EXPECT_EQ(err, redis::ErrLockHeld());  // passed on as the lock gave it
  EXPECT_EQ(InstalledRun(*s), std::nullopt);
  EXPECT_EQ(server_->Command({"GET", std::string(kUpdateLockKey)}).str, "someone-else");
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(GribServiceTest, UpdateOpensACubeAnotherInstanceBuilt) {
  auto s = Make(dir_.path());
  ASSERT_EQ(InstalledRun(*s), std::nullopt);
  Touch(CubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  EXPECT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(InstalledRun(*s), kRun06);
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
}

TEST_F(GribServiceTest, FailedDownloadReleasesTheLockAndKeepsTheDataset) {
  auto s = Make(dir_.path());
  mirror_->SetFault(fileName(kRun06, 9), support::MirrorFault::WithStatus(404));
  core::Error err = s->Update(core::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad status: 404 Not Found");
  EXPECT_EQ(InstalledRun(*s), std::nullopt);
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
  EXPECT_FALSE(std::filesystem::exists(CubePath(dir_.path(), kRun06)));
}

TEST_F(GribServiceTest, UpdateDownloadsAssemblesAndInstalls) {
  auto s = Make(dir_.path());
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(InstalledRun(*s), kRun06);
  EXPECT_EQ(std::filesystem::file_size(CubePath(dir_.path(), kRun06)),
            static_cast<uintmax_t>(kCubeBytes));
  EXPECT_EQ(mirror_->RequestCount(), steps.size());
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
  EXPECT_FALSE(s->Close());
}

TEST_F(GribServiceTest, ALongerHorizonBuildsTheNewestCycleWhoseLastStepIsPublished) {
  // The 06 UTC cycle's last step of 54 hours is not out yet; the 00 UTC cycle is whole.
  const Horizon h54 = *Horizon::OfHours(54);
  Touch(files_->path() + "/" + fileName(kRun06, 51), kNow, 0);
  for (int64_t step : h54.Steps()) Touch(files_->path() + "/" + fileName(kRun00, step), kNow, 0);
  // The default horizon's cube of the newer cycle is another instance's, not ours.
  Touch(CubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  ServiceConfig cfg = Config(dir_.path());
  cfg.Horizon = h54;
  cfg.Retain = 1;
  auto s = New(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(InstalledRun(**s), std::nullopt);

  ASSERT_FALSE((*s)->Update(core::Background()));
  EXPECT_EQ(InstalledRun(**s), kRun00);
  EXPECT_EQ(std::filesystem::file_size(CubePath(dir_.path(), kRun00, h54)),
            static_cast<uintmax_t>(CubeBytes(19)));
  EXPECT_EQ((*s)->Lease().horizon(), h54);
  // Two looks at the last step, then the 19 files of the cycle.
  const std::vector<std::string> requests = mirror_->Requests();
  ASSERT_EQ(requests.size(), 2u + 19u);
  EXPECT_NE(requests[0].find("/06/atmos/" + fileName(kRun06, 54)), std::string::npos);
  EXPECT_NE(requests[1].find("/00/atmos/" + fileName(kRun00, 54)), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(CubePath(dir_.path(), kRun06)));

  // A default instance on the same directory adopts its own cube, not the longer one.
  auto plain = Make(dir_.path());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(InstalledRun(*plain), kRun06);
  EXPECT_EQ(plain->Lease().horizon(), Horizon());
  // And the longer one adopts its own at start.
  auto again = New(cfg);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(InstalledRun(**again), kRun00);
}

TEST_F(GribServiceTest, ALongerHorizonWaitsWhenNoNewerCycleIsWhole) {
  const Horizon h54 = *Horizon::OfHours(54);
  ServiceConfig cfg = Config(dir_.path());
  cfg.Horizon = h54;
  auto s = New(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // No cycle of the last day has its 54th hour: nothing is fetched, nothing fails.
  ASSERT_FALSE((*s)->Update(core::Background()));
  EXPECT_EQ(InstalledRun(**s), std::nullopt);
  EXPECT_EQ(mirror_->RequestCount(), 5u);
  EXPECT_EQ(log_.WithMessage("no newer cycle has its last step published yet").size(), 1u);
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);

  // A server that fails the look fails the update.
  mirror_->SetFault(fileName(kRun06, 54), support::MirrorFault::WithStatus(503));
  core::Error err = (*s)->Update(core::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad status: 503 Service Unavailable");
}

TEST_F(GribServiceTest, WithTheHeightsAnUpdateBuildsTheHeightsFileBesideTheCube) {
  ServiceConfig cfg = Config(dir_.path());
  cfg.Heights = true;
  auto s = New(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->Update(core::Background()));
  EXPECT_EQ(InstalledRun(**s), kRun06);
  EXPECT_EQ(std::filesystem::file_size(HeightsPath(dir_.path(), kRun06)),
            static_cast<uintmax_t>(kHeightsBytes));
  EXPECT_FALSE(std::filesystem::exists(HeightsPath(dir_.path(), kRun06) + ".part"));
  for (const support::JsonValue& e : log_.Entries()) {
    EXPECT_NE(e.StringAt("msg"),
              "no heights file for the cycle, reading it with the standard atmosphere");
  }
}

TEST_F(GribServiceTest, ACubeWithoutItsHeightsFileIsServedAndSaidSo) {
  // Built by an instance with the heights off: adopted at start, and opened by an update.
  Touch(CubePath(dir_.path(), kRun00), kNow - 1h, kGridBytes);
  Touch(CubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  Touch(HeightsPath(dir_.path(), kRun06), kNow - 1h, kGridBytes);  // not whole
  ServiceConfig cfg = Config(dir_.path(), 10h);
  cfg.Heights = true;
  auto s = New(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(InstalledRun(**s), kRun00);
  ASSERT_FALSE((*s)->Update(core::Background()));
  EXPECT_EQ(InstalledRun(**s), kRun06);
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  std::vector<std::string> cycles;
  for (const support::JsonValue& e : log_.Entries()) {
    if (e.StringAt("msg") !=
        "no heights file for the cycle, reading it with the standard atmosphere") {
      continue;
    }
    EXPECT_EQ(e.StringAt("level"), "info");
    cycles.push_back(e.StringAt("cycle"));
  }
  EXPECT_EQ(cycles, (std::vector<std::string>{"2025-06-22T00:00:00Z", "2025-06-22T06:00:00Z"}));

  // With the heights off nothing is said.
  const size_t before = log_.Entries().size();
  auto off = Make(dir_.path(), 10h);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(log_.Entries().size(), before);
}

// One forecast file of a cycle: a u message at 500 hPa over the first row of the grid, with values
// that tell the cycle (seed) and the step apart.
std::string ForecastFile(TimePoint reference, int64_t step, uint32_t seed) {
  support::GribField f;
  f.reference = reference;
  f.forecast_hours = step;
  f.ni = 720;
  f.nj = 1;
  f.values = support::WindLikeValues(720, seed + static_cast<uint32_t>(step));
  auto bytes = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

TEST_F(GribServiceTest, FilesOfTheSameHourOfAnEarlierDayAreFetchedAgain) {
  // The data directory holds the whole 06 UTC cycle of the day before, under the very names of
  // today's 06 UTC files; the server has today's.
  const TimePoint yesterday = kRun06 - 24h;
  for (int64_t s : steps) {
    ASSERT_FALSE(support::WriteFileBytes(files_->path() + "/" + fileName(kRun06, s),
                                         ForecastFile(kRun06, s, 100)));
    ASSERT_FALSE(support::WriteFileBytes(dir_.path() + "/" + fileName(kRun06, s),
                                         ForecastFile(yesterday, s, 900)));
  }
  auto s = Make(dir_.path());
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(InstalledRun(*s), kRun06);
  EXPECT_EQ(mirror_->RequestCount(), steps.size());

  const auto refetched =
      log_.WithMessage("forecast file belongs to another cycle, fetching it again");
  ASSERT_EQ(refetched.size(), steps.size());
  for (const support::JsonValue& e : refetched) {
    EXPECT_EQ(e.StringAt("file_cycle"), "2025-06-21T06:00:00Z");
    EXPECT_EQ(e.StringAt("cycle"), "2025-06-22T06:00:00Z");
  }
  auto c = openCube(CubePath(dir_.path(), kRun06));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (size_t t = 0; t < steps.size(); ++t) {
    const std::vector<double> want =
        support::WindLikeValues(720, 100 + static_cast<uint32_t>(steps[t]));
    auto g = c->Grid(0, static_cast<int64_t>(t), 16);
    ASSERT_TRUE(g.ok());
    for (size_t j = 0; j < want.size(); j += 97) {
      ASSERT_NEAR(g->values[j], want[j], 0.01) << "step " << steps[t] << " value " << j;
    }
  }
}

TEST_F(GribServiceTest, ALeaseKeepsReadingItsCycleWhenAnotherIsInstalled) {
  auto none = Make(dir_.path());
  live::DatasetLease empty = none->Lease();
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Run(), TimePoint{});
  EXPECT_EQ(empty.Extract(0, 0, 0, kRun06).error(), errcodes::ErrNoGribDataset);

  // 00 UTC is adopted at start; with a lifetime of 10 hours it is stale at 15 UTC, and the update
  // installs the 06 UTC cube that another instance has built.
  Touch(CubePath(dir_.path(), kRun00), kNow - 1h, kGridBytes);
  Touch(CubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  {
    // The 00 UTC cube's first grid (u at the analysis, 1000 hPa) blows at 3 m/s everywhere.
    const std::vector<float> grid(kGridValues, 3.0f);
    const int fd = ::open(CubePath(dir_.path(), kRun00).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, grid.data(), kGridBytes, 0), kGridBytes);
    const timespec built{
        std::chrono::duration_cast<std::chrono::seconds>((kNow - 1h).time_since_epoch()).count(),
        0};
    const timespec times[2] = {built, built};
    ASSERT_EQ(futimens(fd, times), 0);
    ::close(fd);
  }
  auto s = Make(dir_.path(), 10h);
  live::DatasetLease lease = s->Lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.Run(), kRun00);
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(InstalledRun(*s), kRun06);

  EXPECT_EQ(lease.Run(), kRun00);
  auto kept = lease.Extract(10, 10, 0, kRun00);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->u, 3);
  EXPECT_EQ(s->Extract(core::Background(), 10, 10, 0, kRun00).error(),
            errcodes::ErrTimeOutOfBounds);
  EXPECT_EQ(s->Lease().Run(), kRun06);

  live::DatasetLease moved = std::move(lease);
  EXPECT_EQ(moved.Run(), kRun00);
  EXPECT_FALSE(lease);  // NOLINT(bugprone-use-after-move): a moved-from lease is empty
  EXPECT_EQ(lease.Extract(10, 10, 0, kRun00).error(), errcodes::ErrNoGribDataset);
}

// The cycles before the current one are opened on demand, newest first, only those of the
// service's own horizon and only while their files are there.
TEST_F(GribServiceTest, OlderCyclesAreOpenedOnDemand) {
  // Built as they came: the newest is adopted.
  Touch(CubePath(dir_.path(), kRun00), kNow - 3h, kCubeBytes);
  Touch(CubePath(dir_.path(), kRun06), kNow - 2h, kCubeBytes);
  Touch(CubePath(dir_.path(), kRun12), kNow - 1h, kCubeBytes);
  Touch(dir_.path() + "/20250621_18.h96", kNow - 4h, kCubeBytes);  // another horizon's
  Touch(dir_.path() + "/notes.cube", kNow - 4h, kCubeBytes);
  auto s = Make(dir_.path());
  ASSERT_EQ(InstalledRun(*s), kRun12);
  const auto runs = [&](size_t most) {
    std::vector<TimePoint> out;
    for (const auto& ds : s->OlderDatasets(most)) out.push_back(ds->Run());
    return out;
  };
  EXPECT_EQ(runs(5), (std::vector<TimePoint>{kRun06, kRun00}));
  EXPECT_EQ(runs(1), (std::vector<TimePoint>{kRun06}));
  EXPECT_TRUE(runs(0).empty());
  // An older cycle held stays readable after its file is removed; the next call leaves it out.
  auto held = s->OlderDatasets(1);
  ASSERT_EQ(unlink(CubePath(dir_.path(), kRun06).c_str()), 0);
  EXPECT_EQ(held[0]->Run(), kRun06);
  EXPECT_EQ(runs(5), (std::vector<TimePoint>{kRun00}));
  EXPECT_TRUE(Make(dir_.path() + "/none")->OlderDatasets(3).empty());
}

TEST_F(GribServiceTest, NewRefusesANegativeRetention) {
  ServiceConfig cfg = Config(dir_.path());
  cfg.Retain = -1;
  auto s = New(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "cycles to retain must not be negative, got -1");
}

// Readers read at these altitudes only: 5.5 km lies between 550 and 500 hPa, 12 km between 200
// and 150 hPa, the levels the cycle files below carry.
constexpr double kLowAltitude = 5500;
constexpr double kHighAltitude = 12000;

// The 17 files of a cycle's hour for the mirror: u = 10 + k and v = -(10 + k) m/s over the first
// two rows of the grid (89.5 to 90 N) on the levels around the readers' altitudes, so that every
// read there tells the cycle. Few and short messages keep an assembly cheap.
void WriteCycleFiles(const std::string& dir, TimePoint run, int k) {
  std::string bytes;
  for (double hpa : {550.0, 500.0, 200.0, 150.0}) {
    for (int64_t number : {2, 3}) {
      support::GribField f;
      f.number = number;
      f.surface_value = std::llround(hpa * 100);
      f.reference = run;
      f.ni = 720;
      f.nj = 2;
      f.values.assign(1440, number == 2 ? 10.0 + k : -(10.0 + k));
      auto b = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
      ASSERT_TRUE(b.ok()) << b.error().Text();
      bytes += *b;
    }
  }
  for (int64_t step : steps) {
    ASSERT_FALSE(support::WriteFileBytes(dir + "/" + fileName(run, step), bytes));
  }
}

size_t CubesOnDisk(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().extension() == ".cube";
  }
  return n;
}

TEST_F(GribServiceTest, TenCyclesWithRetentionKeepDiskAndMemoryBounded) {
  constexpr int kCycles = 10;
  constexpr int kReaders = 8;
  ServiceConfig cfg = Config(dir_.path(), 1h);
  cfg.Retain = 2;
  auto made = New(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Service& s = **made;
  const TimePoint first = kRun06;
  const auto index_of = [&](TimePoint run) { return static_cast<int>((run - first) / 6h); };

  // The newest cycle installed, published after each install: the current dataset is never
  // older than it, so a read at 47 hours after it lies inside the current cycle's 48 hours,
  // however many installs (up to seven) overtake the read.
  std::atomic<int64_t> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, faults{0};
  std::vector<std::string> problems;
  core::Mutex problems_mu;
  auto fault = [&](std::string what) {
    ++faults;
    core::MutexLock lock(problems_mu);
    if (problems.size() < 10) problems.push_back(std::move(what));
  };

  WriteCycleFiles(files_->path(), first, 0);
  ASSERT_FALSE(s.Update(core::Background()));
  published.store(first.time_since_epoch().count());

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint32_t x = 2463534242u + static_cast<uint32_t>(r);
      const auto next = [&x] {  // xorshift: any points of the two rows that carry data
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const double lat = 89.5 + (next() % 1000) / 2000.0;
        const double lon = (next() % 36000) / 100.0 - 180;
        const double alt = next() % 2 == 0 ? kLowAltitude : kHighAltitude;
        if (r % 2 == 0) {
          const TimePoint base{core::Duration(published.load())};
          const int at_least = index_of(base);
          auto w = s.Extract(core::Background(), lat, lon, alt, base + 47h);
          if (!w.ok()) {
            fault("Extract: " + w.error().Text());
          } else if (w->u != -w->v || w->u != std::floor(w->u) || w->u < 10 + at_least ||
                     w->u >= 10 + kCycles) {
            fault("Extract read " + std::to_string(w->u) + ", " + std::to_string(w->v) +
                  " after cycle " + std::to_string(at_least));
          }
        } else {
          // A prediction's reads, with a pause in the middle, so that leases are held while
          // cycles are replaced and the replaced ones must wait for them.
          const live::DatasetLease lease = s.Lease();
          const double want = 10 + index_of(lease.Run());
          for (int i = 0; i < 64; ++i) {
            if (i == 32) std::this_thread::sleep_for(1ms);
            auto w = lease.Extract(lat, lon + i, alt, lease.Run() + std::chrono::minutes(45 * i));
            if (!w.ok() || w->u != want || w->v != -want) {
              fault("lease of cycle " + std::to_string(index_of(lease.Run())) + " read " +
                    (w.ok() ? std::to_string(w->u) : w.error().Text()));
              break;
            }
          }
        }
        reads.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    });
  }

  int64_t resident_after_third = 0;
  int64_t mapped_after_third = 0;
  for (int k = 1; k < kCycles; ++k) {
    clock_.Advance(6h);
    const TimePoint run = first + std::chrono::hours(6 * k);
    WriteCycleFiles(files_->path(), run, k);
    const int64_t before = reads.load();
    ASSERT_FALSE(s.Update(core::Background())) << "cycle " << k;
    published.store(run.time_since_epoch().count());
    ASSERT_EQ(s.Lease().Run(), run);
    // Let the readers read the new cycle, and the replaced one drain, before the next.
    while (reads.load() < before + 2000) std::this_thread::sleep_for(1ms);
    EXPECT_LE(CubesOnDisk(dir_.path()), 2u) << "cycle " << k;
    if (k == 2) {
      resident_after_third = support::ResidentBytes();
      mapped_after_third = support::MappingsOf(".cube").bytes;
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(faults.load(), 0) << ::testing::PrintToString(problems);
  EXPECT_GT(reads.load(), 2000 * (kCycles - 1));
  EXPECT_EQ(CubesOnDisk(dir_.path()), 2u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (support::MappingsOf(".cube").count > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const support::FileMappings mapped = support::MappingsOf(".cube");
  EXPECT_EQ(mapped.count, 1);  // the current cube alone, once the readers are gone
  EXPECT_LE(mapped.bytes, mapped_after_third);
  const int64_t resident = support::ResidentBytes();
  RecordProperty("resident_after_third_mb", std::to_string(resident_after_third >> 20));
  RecordProperty("resident_at_end_mb", std::to_string(resident >> 20));
  EXPECT_LT(resident, resident_after_third + (32 << 20))
      << "resident " << (resident >> 20) << " MB at the end, " << (resident_after_third >> 20)
      << " MB after the third cycle";

  // One Info entry per run that removed something: from the third cycle on, the cube and the 17
  // forecast files of the cycle that fell out.
  const auto removed = log_.WithMessage("removed weather data of old cycles");
  ASSERT_EQ(removed.size(), static_cast<size_t>(kCycles - 2));
  for (size_t i = 0; i < removed.size(); ++i) {
    const TimePoint gone = first + std::chrono::hours(6 * i);
    EXPECT_EQ(removed[i].StringAt("level"), "info");
    EXPECT_EQ(removed[i].StringAt("grib_dir"), dir_.path());
    ASSERT_NE(removed[i].Find("files"), nullptr);
    EXPECT_EQ(removed[i].Find("files")->AsNumber(), 18);
    EXPECT_GT(removed[i].Find("bytes")->AsNumber(), static_cast<double>(kCubeBytes));
    EXPECT_NE(removed[i].StringAt("names").find(core::BaseName(CubePath("", gone))),
              std::string::npos);
    EXPECT_EQ(support::LogCapture::FieldKeys(removed[i]),
              (std::vector<std::string>{"grib_dir", "files", "bytes", "names"}));
  }
  EXPECT_TRUE(log_.WithMessage("failed to remove old weather data file").empty());
}

TEST_F(GribServiceTest, WithoutRetentionNothingIsRemovedOrUnmapped) {
  auto s = Make(dir_.path(), 1h);
  for (int k = 0; k < 3; ++k) {
    WriteCycleFiles(files_->path(), kRun06 + std::chrono::hours(6 * k), k);
    ASSERT_FALSE(s->Update(core::Background()));
    clock_.Advance(6h);
  }
  EXPECT_EQ(CubesOnDisk(dir_.path()), 3u);
  EXPECT_EQ(support::MappingsOf(".cube").count, 3);
  EXPECT_TRUE(log_.WithMessage("removed weather data of old cycles").empty());
}

TEST_F(GribServiceTest, AWindsUpdateFetchesInventoriesAndRanges) {
  WriteCycleFiles(files_->path(), kRun06, 3);
  ServiceConfig cfg = Config(dir_.path());
  cfg.Download = fetch::DownloadMode::kWinds;
  auto limiter = std::make_shared<fetch::RequestLimiter>(1000, 1min);
  cfg.Limiter = limiter;
  auto made = New(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_FALSE((*made)->Update(core::Background()));
  EXPECT_EQ(InstalledRun(**made), kRun06);
  auto w = (*made)->Extract(core::Background(), 89.8, 10, kLowAltitude, kRun06 + 3h);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->u, 13);
  EXPECT_EQ(w->v, -13);
  const auto requests = mirror_->Requests();
  EXPECT_EQ(requests.size(), 2 * steps.size());
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.ends_with(".idx"); }),
            static_cast<long>(steps.size()));
  EXPECT_EQ(limiter->Granted(), static_cast<int64_t>(requests.size()));
  EXPECT_TRUE(log_.Entries().empty());
}

std::shared_ptr<const std::string> CacheValue(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// The dataset service's own cache: reached through CacheGet and CacheSet, timed by the service's
// clock, emptied when an update installs a dataset. Cubes that another instance built an hour
// ago: at kNow the 00 UTC one is adopted at start and is stale with a dataset lifetime of 10
// hours; the 06 UTC one is what an update opens, without any download.
class ServiceCacheTest : public GribServiceTest {
 protected:
  void SetUp() override {
    GribServiceTest::SetUp();
    Touch(CubePath(dir_.path(), kRun00), kNow - 1h, kGridBytes);
    Touch(CubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  }

  std::unique_ptr<Service> MakeCached(core::Duration cache_ttl) {
    ServiceConfig cfg = Config(dir_.path(), 10h);
    cfg.CacheTTL = cache_ttl;
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }
};

TEST_F(ServiceCacheTest, EntriesLiveByTheServiceClockAndGoWithTheirDataset) {
  auto s = MakeCached(1h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Lease().Run(), kRun00);
  s->CacheSet("answer", CacheValue("of 00 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 00 UTC");
  clock_.Advance(1h);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  clock_.Set(kNow);

  s->CacheSet("answer", CacheValue("of 00 UTC"));
  ASSERT_FALSE(s->Update(core::Background()));
  ASSERT_EQ(s->Lease().Run(), kRun06);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  s->CacheSet("answer", CacheValue("of 06 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 06 UTC");
}

TEST_F(ServiceCacheTest, ALifetimeOfZeroKeepsNothing) {
  auto s = MakeCached(0s);
  ASSERT_NE(s, nullptr);
  s->CacheSet("answer", CacheValue("v"));
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
}

}  // namespace
}  // namespace velmora::grib
