// The adapters through the interfaces the service's components see, against a real redis-server
// and the real scheduler: the general-purpose packages' failures arrive as the service's records.

#include "cmd/api/adapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "internal/jobs/grib/updater/updater.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/scheduler/scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis_server.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using support::RedisServer;

constexpr core::Duration kLockTTL = 45min;

// The status, message and details of an ErrorCode; status 0 when err is no ErrorCode.
struct Code {
  int64_t status = 0;
  std::string message, details;
  friend bool operator==(const Code&, const Code&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Code& c) {
    return os << c.status << " \"" << c.message << "\" \"" << c.details << "\"";
  }
};
Code CodeOf(const core::Error& err) {
  const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
  if (code == nullptr) return {};
  return {code->StatusCode, code->Message, code->Details};
}

class RedisAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RedisServer::Start();
    ASSERT_NE(server_, nullptr);
    auto client = redis::Client::New(redis::Config{server_->host(), server_->port(), "", 0});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(client).value();
    adapter_ = std::make_unique<RedisAdapter>(*client_);
  }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<redis::Client> client_;
  std::unique_ptr<RedisAdapter> adapter_;
};

TEST_F(RedisAdapterTest, HeldLockIsTheConflictRecordThroughBothInterfaces) {
  grib::RedisIface& weather = *adapter_;
  service::Redis& app = *adapter_;
  ASSERT_EQ(server_->Command({"SET", "grib-dl", "someone-else", "PX", "60000"}).type, "status");

  for (core::Result<grib::RedisIface::ReleaseFunc> r :
       {weather.Lock(core::Background(), "grib-dl", kLockTTL),
        app.Lock(core::Background(), "grib-dl", kLockTTL)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errcodes::ErrRedisLockAlreadyLocked) << r.error().Text();
    EXPECT_EQ(CodeOf(r.error()), (Code{409, "could not perform redis lock", "already locked"}));
  }
  EXPECT_EQ(server_->Command({"GET", "grib-dl"}).str, "someone-else");

  // A free key is taken and released through the adapter as through the client.
  core::Result<grib::RedisIface::ReleaseFunc> own = weather.Lock(core::Background(), "k", 1min);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(server_->Command({"EXISTS", "k"}).integer, 1);
  (*own)(core::Background());
  EXPECT_EQ(server_->Command({"EXISTS", "k"}).integer, 0);
}

TEST_F(RedisAdapterTest, OtherLockFailuresAreWrappedWithTheCauseAsDetails) {
  const auto wrapped = [](std::string details) {
    return Code{500, "failed to obtain redis lock", std::move(details)};
  };
  auto [cancelled, cancel] = core::WithCancel(core::Background());
  cancel();
  core::Result<grib::RedisIface::ReleaseFunc> r = adapter_->Lock(cancelled, "grib-dl", kLockTTL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), wrapped("context canceled"));
  EXPECT_EQ(r.error().Text(), "failed to obtain redis lock");

  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  server_->Kill();
  r = adapter_->Lock(core::Background(), "grib-dl", kLockTTL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), wrapped("dial tcp " + address + ": connection refused"));

  ASSERT_FALSE(adapter_->Close());
  r = adapter_->Lock(core::Background(), "grib-dl", kLockTTL);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), wrapped("redis: client is closed"));
}

TEST_F(RedisAdapterTest, MissingKeyIsTheCacheMissRecordAndOtherGetFailuresPassThrough) {
  service::Redis& app = *adapter_;
  ASSERT_FALSE(app.Set("k", "v", 0s));
  core::Result<std::string> hit = app.Get("k");
  ASSERT_TRUE(hit.ok()) << hit.error().Text();
  EXPECT_EQ(*hit, "v");

  core::Result<std::string> miss = app.Get("missing");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(), errcodes::ErrCacheMiss);

  ASSERT_EQ(server_->Command({"LPUSH", "list", "x"}).type, "integer");
  core::Result<std::string> wrong = app.Get("list");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(errcodes::AsErrorCode(wrong.error()), nullptr) << wrong.error().Text();
  EXPECT_EQ(wrong.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong.error().Text();
}

// The weather service of jobs that are only handed to the scheduler, never run.
class UnusedGribService final : public updater::GribService {
 public:
  core::Error Update(const core::Context&) override { return core::New("not used"); }
};

TEST(JobRefusal, TheSchedulersRefusalsAreTheServicesRecords) {
  support::LogCapture log;
  scheduler::Scheduler scheduler(log.logger());
  UnusedGribService grib;
  const auto refusal = [&](core::Duration interval, core::Duration timeout) {
    return JobRefusal(scheduler.AddJob(
        std::make_shared<updater::Job>(grib, updater::Config{interval, timeout}, log.logger())));
  };
  const core::Error too_long = refusal(1h, 2h);
  EXPECT_EQ(too_long, errcodes::ErrSchedulerTimeoutTooLong);
  EXPECT_EQ(too_long.Text(), "job timeout too long");
  EXPECT_EQ(refusal(0s, 0s), errcodes::ErrSchedulerInvalidJob);
  EXPECT_EQ(JobRefusal(scheduler.AddJob(nullptr)), errcodes::ErrSchedulerInvalidJob);
  EXPECT_FALSE(refusal(6h, 45min));

  const core::Error other = core::New("other");
  EXPECT_EQ(JobRefusal(other), other);
}

}  // namespace
}  // namespace velmora::api
