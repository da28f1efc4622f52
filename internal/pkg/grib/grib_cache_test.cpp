// The value cache as the service keeps it: entries live by the service's clock and go with the
// dataset they were computed from.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/pkg/grib/grib.h"
#include "internal/pkg/grib/util.h"
#include "pkg/redis/redis.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::grib {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;

std::shared_ptr<const std::string> Value(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// The dataset service's own cache: reached through CacheGet and CacheSet, timed by the service's
// clock, emptied when an update installs a dataset.
class ServiceCacheTest : public ::testing::Test {
 protected:
  // 2025-06-22 15:00 UTC: the run to fetch is 06 UTC; a 00 UTC cube is adopted at start and is
  // stale with a dataset lifetime of 10 hours.
  const TimePoint kNow{std::chrono::seconds(1750604400)};
  const TimePoint kRun00{std::chrono::seconds(1750550400)};
  const TimePoint kRun06{std::chrono::seconds(1750572000)};

  class Redis final : public RedisIface {
   public:
    explicit Redis(redis::Client& c) : c_(c) {}
    core::Result<std::string> Get(std::string_view key) override { return c_.Get(key); }
    core::Result<ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                   core::Duration ttl) override {
      auto release = c_.Lock(ctx, key, ttl);
      if (!release.ok()) return release.error();
      return ReleaseFunc(std::move(release).value());
    }
    core::Error Set(std::string_view key, std::string_view v, core::Duration ttl) override {
      return c_.Set(key, v, ttl);
    }

   private:
    redis::Client& c_;
  };

  void SetUp() override {
    server_ = support::RedisServer::Start();
    ASSERT_NE(server_, nullptr);
    auto client = redis::Client::New(redis::Config{server_->host(), server_->port(), "", 0});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(client).value();
    // Cubes that another instance built: opened as they are, nothing is downloaded.
    Touch(CubePath(dir_.path(), kRun00));
    Touch(CubePath(dir_.path(), kRun06));
  }

  void Touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, kGridBytes), 0);
    const auto ns = (kNow - 1h).time_since_epoch().count();
    const timespec times[2] = {{ns / 1000000000, 0}, {ns / 1000000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    ::close(fd);
  }

  std::unique_ptr<Service> Make(core::Duration cache_ttl) {
    ServiceConfig cfg;
    cfg.Dir = dir_.path();
    cfg.TTL = 10h;
    cfg.CacheTTL = cache_ttl;
    cfg.Redis = std::make_shared<Redis>(*client_);
    cfg.Parallel = 1;
    cfg.DatasetURL = boost::urls::url("http://127.0.0.1:9/");
    cfg.Clock = &clock_;
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  core::FakeClock clock_{kNow};
  std::unique_ptr<support::RedisServer> server_;
  std::unique_ptr<redis::Client> client_;
  support::TempDir dir_{"velmora-cache"};
};

TEST_F(ServiceCacheTest, EntriesLiveByTheServiceClockAndGoWithTheirDataset) {
  auto s = Make(1h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Lease().Run(), kRun00);
  s->CacheSet("answer", Value("of 00 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 00 UTC");
  clock_.Advance(1h);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  clock_.Set(kNow);

  s->CacheSet("answer", Value("of 00 UTC"));
  ASSERT_FALSE(s->Update(core::Background()));
  ASSERT_EQ(s->Lease().Run(), kRun06);
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
  s->CacheSet("answer", Value("of 06 UTC"));
  ASSERT_NE(s->CacheGet("answer"), nullptr);
  EXPECT_EQ(*s->CacheGet("answer"), "of 06 UTC");
}

TEST_F(ServiceCacheTest, ALifetimeOfZeroKeepsNothing) {
  auto s = Make(0s);
  ASSERT_NE(s, nullptr);
  s->CacheSet("answer", Value("v"));
  EXPECT_EQ(s->CacheGet("answer"), nullptr);
}

}  // namespace
}  // namespace velmora::grib
