// A forecast horizon of 54 hours through the real executable: an update fetches the 19 steps,
// writes the cube and its heights file under the horizon's names (no ".cube" file at all), and a
// flight launched 49 hours after the cycle is predicted; one that would start after the horizon
// is refused as out of bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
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

constexpr auto kWait = 120s;  // the first update downloads and assembles 19 steps with heights

std::string Body(core::TimePoint launch) {
  return "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,\"launch_datetime\":\"" +
         core::FormatRFC3339(core::UTC(launch)) +
         "\",\"profile\":\"standard_profile\",\"ascent_rate\":5,\"burst_altitude\":30000,"
         "\"descent_rate\":5}";
}

core::TimePoint Instant(const JsonValue& v) {
  auto dt = core::ParseRFC3339(v.Text());
  EXPECT_TRUE(dt.ok()) << v.Text();
  return dt.ok() ? dt->Instant().value_or(core::TimePoint{}) : core::TimePoint{};
}

TEST(HorizonTest, A54HourHorizonServesFlightsAfterTheDefault48Hours) {
  const grib::Horizon horizon = *grib::Horizon::OfHours(54);
  TempDir files("velmora-horizon-forecast");
  const FixtureHeights column{};
  ASSERT_FALSE(WriteForecastFixture(files.path(), {}, &column, horizon));
  std::unique_ptr<Mirror> mirror = Mirror::Start(files.path());
  ASSERT_NE(mirror, nullptr);
  std::unique_ptr<RedisServer> redis = RedisServer::Start();
  ASSERT_NE(redis, nullptr);

  TempDir data("velmora-horizon-data");
  const int port = FreeLoopbackPort();
  std::vector<std::string> env;
  for (std::string& e : IsolatedApiEnv(redis.get(), port)) {
    if (!e.starts_with("ORVO_VELMORA_GRIB_DATASET_URL=")) env.push_back(std::move(e));
  }
  env.push_back("ORVO_VELMORA_GRIB_DATASET_URL=" + mirror->RootURL());
  env.push_back("ORVO_VELMORA_GRIB_DIR=" + data.path());
  env.push_back("ORVO_VELMORA_PREDICTION_ENABLED=true");
  env.push_back("ORVO_VELMORA_GRIB_HEIGHTS=true");
  env.push_back("ORVO_VELMORA_GRIB_HORIZON=54");
  std::unique_ptr<Process> api = StartApi(std::move(env));
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->WaitForMessage("GRIB update completed successfully", kWait))
      << api->Transcript();
  ASSERT_TRUE(WaitUntilServing(*api, port));

  // The files: one cube and one heights file of 19 steps under the horizon's names, and the 19
  // forecast files.
  std::optional<core::TimePoint> cycle;
  int forecasts = 0;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".cube")) << name;
    EXPECT_FALSE(name.ends_with(".part")) << name;
    if (name.starts_with("gfs.")) {
      ++forecasts;
    } else if (name.ends_with(".h54")) {
      auto run = grib::ParseCubeName(name, horizon);
      ASSERT_TRUE(run.ok()) << run.error().Text();
      cycle = *run;
      EXPECT_EQ(e.file_size(), static_cast<uintmax_t>(grib::CubeBytes(19)));
    } else {
      EXPECT_TRUE(name.ends_with(".h54.heights")) << name;
      EXPECT_EQ(e.file_size(), static_cast<uintmax_t>(grib::HeightsBytes(19)));
    }
  }
  ASSERT_TRUE(cycle.has_value()) << "no cube of the horizon";
  EXPECT_EQ(forecasts, 19);
  EXPECT_TRUE(std::filesystem::exists(grib::HeightsPath(data.path(), *cycle, horizon)));

  // A flight launched after the default 48 hours, ending before the 54.
  const core::TimePoint launch = *cycle + 49h;
  auto res = RoundTrip(
      port,
      BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, Body(launch)),
      30s);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  ASSERT_EQ(res->status, 200) << res->body;
  std::string why;
  auto answer = JsonValue::Parse(res->body, &why);
  ASSERT_TRUE(answer.has_value()) << why;
  EXPECT_EQ(answer->Find("metadata")->StringAt("atmosphere"), "forecast");
  const std::vector<JsonValue>& stages = answer->Find("prediction")->Items();
  ASSERT_EQ(stages.size(), 2u);
  const core::TimePoint landed =
      Instant(*stages[1].Find("trajectory")->Items().back().Find("datetime"));
  EXPECT_GT(landed, launch + 1h);
  EXPECT_LT(landed, *cycle + 54h);

  // Past the horizon: the time is out of bounds.
  auto late = RoundTrip(port,
                        BuildRequest("POST", "/api/v1/prediction",
                                     {"Content-Type: application/json"}, Body(*cycle + 55h)),
                        30s);
  ASSERT_TRUE(late.ok()) << late.error().Text();
  EXPECT_EQ(late->status, 400) << late->body;
  EXPECT_NE(late->body.find("requested time is out of bounds"), std::string::npos) << late->body;
}

}  // namespace
}  // namespace velmora::e2e
