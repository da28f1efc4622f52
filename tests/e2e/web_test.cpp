// The page's settings in the real velmora-api: off by default with nothing of the page to be
// seen, on with the page at "/", and a refused tile URL stopping the start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::e2e {
namespace {

using namespace support;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWait = 30s;

class WebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
  }

  // A started service with the given settings, serving HTTP on port_.
  std::unique_ptr<Process> Start(std::vector<std::string> extra) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> env = IsolatedApiEnv(redis_.get(), port_);
    env.push_back("ORVO_VELMORA_GRIB_DIR=" + data_.path());
    env.push_back("ORVO_VELMORA_SCHEDULER_ENABLED=false");
    env.insert(env.end(), extra.begin(), extra.end());
    return StartApi(std::move(env));
  }

  // Once the service has said "started", the listener binds right after: poll until it takes
  // connections.
  bool Ready(Process& p) {
    if (!p.WaitForMessage("started", kWait)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (RawHttpConnection::Dial(port_).ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<RedisServer> redis_;
  TempDir data_;
  int port_ = 0;
};

TEST_F(WebServiceTest, OffByDefault) {
  auto p = Start({});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Ready(*p)) << p->Transcript();
  core::Result<HttpResponse> res = RoundTrip(port_, BuildRequest("GET", "/"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_TRUE(p->LinesWithMessage("planning page enabled").empty());
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0));
}

TEST_F(WebServiceTest, OnThePageIsServedAndSaysWhereItsTilesComeFrom) {
  auto p = Start({"ORVO_VELMORA_WEB_ENABLED=true",
                  "ORVO_VELMORA_WEB_TILE_URL=https://tile.example.org/{z}/{x}/{y}.png"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Ready(*p)) << p->Transcript();
  auto enabled = p->LinesWithMessage("planning page enabled");
  ASSERT_EQ(enabled.size(), 1u) << p->Transcript();
  EXPECT_EQ(enabled[0].StringAt("tile_url"), "https://tile.example.org/{z}/{x}/{y}.png");

  core::Result<HttpResponse> page = RoundTrip(port_, BuildRequest("GET", "/"));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->Header("Content-Security-Policy").value_or(""),
              HasSubstr("img-src 'self' https://tile.example.org;"));
  // The API is where it was.
  core::Result<HttpResponse> api = RoundTrip(port_, BuildRequest("GET", "/api/v1/prediction"));
  ASSERT_TRUE(api.ok()) << api.error().Text();
  EXPECT_EQ(api->status, 405);
  EXPECT_EQ(api->Header("Allow"), "POST");
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(0));
}

TEST_F(WebServiceTest, RefusedTileURLStopsTheStart) {
  auto p = Start({"ORVO_VELMORA_WEB_TILE_URL=https://tile.example.org/tiles.png"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WaitExit(kWait), ExitStatus::Exited(1)) << p->Transcript();
  auto fatal = p->LinesWithMessage("failed to load web configuration");
  ASSERT_EQ(fatal.size(), 1u) << p->Transcript();
  EXPECT_EQ(fatal[0].StringAt("level"), "fatal");
  EXPECT_THAT(fatal[0].StringAt("error"), HasSubstr("ORVO_VELMORA_WEB_TILE_URL"));
  EXPECT_TRUE(p->LinesWithMessage("service started").empty());
}

}  // namespace
}  // namespace velmora::e2e
