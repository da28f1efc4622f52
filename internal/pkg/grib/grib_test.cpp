#include "internal/pkg/grib/grib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/util.h"
#include "pkg/httpclient/client.h"
#include "pkg/redis/redis.h"
#include "tests/support/gribgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mirror.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

// 2025-06-22 15:00 UTC: the run to fetch is 06 UTC of that day.
const TimePoint kNow{std::chrono::seconds(1750604400)};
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
    ++locks;
    auto release = inner_.Lock(ctx, key, ttl);
    if (!release.ok()) return release.error();
    return ReleaseFunc(std::move(release).value());
  }
  core::Error Set(std::string_view key, std::string_view value, core::Duration ttl) override {
    return inner_.Set(key, value, ttl);
  }
  std::atomic<int> locks{0};

 private:
  redis::Client& inner_;
};

void touch(const std::string& path, TimePoint mtime, off_t size = 4096) {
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
    for (int64_t s : steps) touch(files_->path() + "/" + fileName(kRun06, s), kNow, 0);
    http_ = std::make_shared<httpclient::Client>(httpclient::Options{5s});
  }

  ServiceConfig config(const std::string& dir, core::Duration ttl = 24h) {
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

  std::unique_ptr<Service> make(const std::string& dir, core::Duration ttl = 24h) {
    auto s = New(config(dir, ttl));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // The cycle of the installed dataset, found through Extract's time bounds; nullopt for none.
  static std::optional<TimePoint> installedRun(Service& s) {
    for (TimePoint run : {kRun00, kRun06, kRun12}) {
      auto w = s.Extract(core::Background(), 0, 0, 0, run);
      if (!w.ok() && w.error() == errcodes::ErrNoGribDataset) return std::nullopt;
      auto before = s.Extract(core::Background(), 0, 0, 0, run - 1s);
      if (w.ok() && !before.ok()) return run;
    }
    ADD_FAILURE() << "a dataset of an unexpected cycle is installed";
    return std::nullopt;
  }

  support::LogCapture log_;
  core::FakeClock clock_{kNow};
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
  auto s = make(nested);
  ASSERT_NE(s, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(installedRun(*s), std::nullopt);

  touch(dir_.path() + "/file", kNow);
  EXPECT_FALSE(New(config(dir_.path() + "/file/sub")).ok());

  for (const char* url : {"ftp://mirror.example/", "relative/path", "https://m.example/?q=1"}) {
    ServiceConfig cfg = config(dir_.path());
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
    for (auto [name, age] : c.files) touch(dir + "/" + name, kNow - age, kGridBytes);
    auto s = make(dir, c.ttl);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(installedRun(*s), c.want);
  }
  EXPECT_EQ(redis_->locks, 0);
}

TEST_F(GribServiceTest, UpdateOfAFreshDatasetTouchesNothing) {
  clock_.Set(kRun06 + 5h);
  touch(dir_.path() + "/20250622_06.cube", kRun06 + 4h, kGridBytes);
  auto s = make(dir_.path());
  ASSERT_EQ(installedRun(*s), kRun06);
  EXPECT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(redis_->locks, 0);
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(GribServiceTest, UpdateWhileAnotherInstanceHoldsTheLock) {
  auto s = make(dir_.path());
  ASSERT_EQ(
      server_->Command({"SET", std::string(kUpdateLockKey), "someone-else", "PX", "60000"}).type,
      "status");
  core::Error err = s->Update(core::Background());
  EXPECT_EQ(err, redis::ErrLockHeld());  // passed on as the lock gave it
  EXPECT_EQ(installedRun(*s), std::nullopt);
  EXPECT_EQ(server_->Command({"GET", std::string(kUpdateLockKey)}).str, "someone-else");
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(GribServiceTest, UpdateOpensACubeAnotherInstanceBuilt) {
  auto s = make(dir_.path());
  ASSERT_EQ(installedRun(*s), std::nullopt);
  touch(cubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  EXPECT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(installedRun(*s), kRun06);
  EXPECT_EQ(mirror_->RequestCount(), 0u);
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
}

TEST_F(GribServiceTest, FailedDownloadReleasesTheLockAndKeepsTheDataset) {
  auto s = make(dir_.path());
  mirror_->SetFault(fileName(kRun06, 9), support::MirrorFault::WithStatus(404));
  core::Error err = s->Update(core::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad status: 404 Not Found");
  EXPECT_EQ(installedRun(*s), std::nullopt);
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
  EXPECT_FALSE(std::filesystem::exists(cubePath(dir_.path(), kRun06)));
}

TEST_F(GribServiceTest, UpdateDownloadsAssemblesAndInstalls) {
  auto s = make(dir_.path());
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(installedRun(*s), kRun06);
  EXPECT_EQ(std::filesystem::file_size(cubePath(dir_.path(), kRun06)),
            static_cast<uintmax_t>(kCubeBytes));
  EXPECT_EQ(mirror_->RequestCount(), steps.size());
  EXPECT_EQ(server_->Command({"EXISTS", std::string(kUpdateLockKey)}).integer, 0);
  EXPECT_FALSE(s->Close());
}

// One forecast file of a cycle: a u message at 500 hPa over the first row of the grid, with values
// that tell the cycle (seed) and the step apart.
std::string forecastFile(TimePoint reference, int64_t step, uint32_t seed) {
  support::GribField f;
  f.reference = reference;
  f.forecastHours = step;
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
                                         forecastFile(kRun06, s, 100)));
    ASSERT_FALSE(support::WriteFileBytes(dir_.path() + "/" + fileName(kRun06, s),
                                         forecastFile(yesterday, s, 900)));
  }
  auto s = make(dir_.path());
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(installedRun(*s), kRun06);
  EXPECT_EQ(mirror_->RequestCount(), steps.size());

  const auto refetched =
      log_.WithMessage("forecast file belongs to another cycle, fetching it again");
  ASSERT_EQ(refetched.size(), steps.size());
  for (const support::JsonValue& e : refetched) {
    EXPECT_EQ(e.StringAt("file_cycle"), "2025-06-21T06:00:00Z");
    EXPECT_EQ(e.StringAt("cycle"), "2025-06-22T06:00:00Z");
  }
  auto c = openCube(cubePath(dir_.path(), kRun06));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (size_t t = 0; t < steps.size(); ++t) {
    const std::vector<double> want =
        support::WindLikeValues(720, 100 + static_cast<uint32_t>(steps[t]));
    auto g = c->grid(0, static_cast<int64_t>(t), 16);
    ASSERT_TRUE(g.ok());
    for (size_t j = 0; j < want.size(); j += 97) {
      ASSERT_NEAR(g->values[j], want[j], 0.01) << "step " << steps[t] << " value " << j;
    }
  }
}

TEST_F(GribServiceTest, ALeaseKeepsReadingItsCycleWhenAnotherIsInstalled) {
  auto none = make(dir_.path());
  DatasetLease empty = none->Lease();
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Run(), TimePoint{});
  EXPECT_EQ(empty.Extract(0, 0, 0, kRun06).error(), errcodes::ErrNoGribDataset);

  // 00 UTC is adopted at start; with a lifetime of 10 hours it is stale at 15 UTC, and the update
  // installs the 06 UTC cube that another instance has built.
  touch(cubePath(dir_.path(), kRun00), kNow - 1h, kGridBytes);
  touch(cubePath(dir_.path(), kRun06), kNow - 1h, kGridBytes);
  auto s = make(dir_.path(), 10h);
  DatasetLease lease = s->Lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.Run(), kRun00);
  ASSERT_FALSE(s->Update(core::Background()));
  EXPECT_EQ(installedRun(*s), kRun06);

  EXPECT_EQ(lease.Run(), kRun00);
  EXPECT_TRUE(lease.Extract(10, 10, 0, kRun00 + 1h).ok());
  EXPECT_EQ(s->Extract(core::Background(), 10, 10, 0, kRun00 + 1h).error(),
            errcodes::ErrTimeOutOfBounds);
  EXPECT_EQ(s->Lease().Run(), kRun06);

  DatasetLease moved = std::move(lease);
  EXPECT_EQ(moved.Run(), kRun00);
  EXPECT_FALSE(lease);  // NOLINT(bugprone-use-after-move): a moved-from lease is empty
  EXPECT_EQ(lease.Extract(10, 10, 0, kRun00).error(), errcodes::ErrNoGribDataset);
}

}  // namespace
}  // namespace velmora::grib
