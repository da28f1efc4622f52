// The heights setting through the real executable: an update builds the cycle's heights file
// beside its cube, and a prediction then climbs from the model's ground, falls through the
// forecast's own air and ends on the ground, saying so in its metadata; with the setting off the
// same cycle gives the answer without those fields.

#include "internal/pkg/grib/heights.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/core/datetime.h"
#include "tests/support/api_env.h"
#include "tests/support/forecast_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/json_value.h"
#include "tests/support/mirror.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::e2e {
namespace {

using namespace support;
using namespace std::chrono_literals;

constexpr auto kWait = 90s;  // the first update downloads and assembles a cube and its heights

// The next whole hour, in RFC 3339: inside every cycle the service can have chosen.
std::string NextHour() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto hour = std::chrono::floor<std::chrono::hours>(now) + 1h;
  return core::FormatRFC3339(core::UTC(core::TimePoint(hour)));
}

class HeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
    ASSERT_FALSE(WriteForecastFixture(files_.path(), {}, &column_));
    mirror_ = Mirror::Start(files_.path());
    ASSERT_NE(mirror_, nullptr);
  }

  std::unique_ptr<Process> Start(int port, const TempDir& data, bool heights) {
    std::vector<std::string> env;
    for (std::string& e : IsolatedApiEnv(redis_.get(), port)) {
      if (!e.starts_with("ORVO_VELMORA_GRIB_DATASET_URL=")) env.push_back(std::move(e));
    }
    env.push_back("ORVO_VELMORA_GRIB_DATASET_URL=" + mirror_->RootURL());
    env.push_back("ORVO_VELMORA_GRIB_DIR=" + data.path());
    env.push_back("ORVO_VELMORA_PREDICTION_ENABLED=true");
    if (heights) env.push_back("ORVO_VELMORA_GRIB_HEIGHTS=true");
    std::unique_ptr<Process> p = StartApi(std::move(env));
    if (p == nullptr) return nullptr;
    EXPECT_TRUE(p->WaitForMessage("GRIB update completed successfully", kWait)) << p->Transcript();
    EXPECT_TRUE(WaitUntilServing(*p, port));
    return p;
  }

  static JsonValue Predict(int port, const std::string& body) {
    auto res = RoundTrip(
        port, BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, body),
        30s);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return JsonValue();
    EXPECT_EQ(res->status, 200) << res->body;
    std::string why;
    auto v = JsonValue::Parse(res->body, &why);
    EXPECT_TRUE(v.has_value()) << why << ": " << res->body;
    return v.value_or(JsonValue());
  }

  const FixtureHeights column_{.temperature_k = 230, .sea_level_pa = 101325, .ground_gpm = 300};
  std::unique_ptr<RedisServer> redis_;
  TempDir files_{"velmora-heights-forecast"};
  std::unique_ptr<Mirror> mirror_;
};

TEST_F(HeightsTest, AFlightClimbsFromTheModelsGroundAndEndsOnIt) {
  TempDir data("velmora-heights-data");
  const int port = FreeLoopbackPort();
  std::unique_ptr<Process> api = Start(port, data, true);
  ASSERT_NE(api, nullptr);
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    if (e.path().extension() != ".heights") continue;
    found = true;
    EXPECT_EQ(e.file_size(), static_cast<uintmax_t>(grib::kHeightsBytes));
  }
  EXPECT_TRUE(found) << "no heights file beside the cube";
  EXPECT_TRUE(api->LinesWithMessage(
                     "no heights file for the cycle, reading it with the standard atmosphere")
                  .empty());

  const std::string body =
      "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,\"launch_datetime\":\"" + NextHour() +
      "\",\"profile\":\"standard_profile\",\"ascent_rate\":5,\"burst_altitude\":30000,"
      "\"descent_rate\":5}";
  const JsonValue answer = Predict(port, body);
  const JsonValue* metadata = answer.Find("metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->StringAt("atmosphere"), "forecast");
  EXPECT_EQ(metadata->StringAt("ground"), "forecast");
  // The model's ground of 300 gpm, in geometric metres.
  const double ground = 6356766.0 * 300 / (6356766.0 - 300);
  EXPECT_NEAR(answer.Find("request")->Find("launch_altitude")->AsNumber(), ground, 1e-3);
  const std::vector<JsonValue>& stages = answer.Find("prediction")->Items();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_NEAR(stages[0].Find("trajectory")->Items().front().Find("altitude")->AsNumber(), ground,
              1e-3);
  const JsonValue& landing = stages[1].Find("trajectory")->Items().back();
  EXPECT_NEAR(landing.Find("altitude")->AsNumber(), ground, 1e-3);

  // The same cycle with the setting off: no such fields, a landing at sea level.
  TempDir plain_data("velmora-heights-plain");
  const int plain_port = FreeLoopbackPort();
  std::unique_ptr<Process> plain = Start(plain_port, plain_data, false);
  ASSERT_NE(plain, nullptr);
  const JsonValue off = Predict(plain_port, body);
  ASSERT_NE(off.Find("metadata"), nullptr);
  EXPECT_EQ(off.Find("metadata")->Find("atmosphere"), nullptr);
  EXPECT_EQ(off.Find("metadata")->Find("ground"), nullptr);
  const std::vector<JsonValue>& off_stages = off.Find("prediction")->Items();
  ASSERT_EQ(off_stages.size(), 2u);
  EXPECT_EQ(off_stages[1].Find("trajectory")->Items().back().Find("altitude")->AsNumber(), 0);
}

}  // namespace
}  // namespace velmora::e2e
