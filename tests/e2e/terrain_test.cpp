// The terrain setting through the real executable. An elevation file made the way operators make
// them (gdal_translate from an ASCII grid) is prepared at the first start and reused at the next;
// a flight launched on it without a launch altitude climbs from its ground and lands on it,
// saying so in its metadata; GET /api/v1/ground answers a point's ground and its source. A file
// that is no usable elevation model stops the start with one fatal entry and leaves nothing
// prepared behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/core/datetime.h"
#include "tests/support/api_env.h"
#include "tests/support/forecast_fixture.h"
#include "tests/support/gribgen.h"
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

constexpr auto kWait = 90s;  // the first update downloads and assembles a cube

// The next whole hour, in RFC 3339: inside every cycle the service can have chosen.
std::string NextHour() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto hour = std::chrono::floor<std::chrono::hours>(now) + 1h;
  return core::FormatRFC3339(core::UTC(core::TimePoint(hour)));
}

// Files of dir whose names start with "terrain" (the prepared grid and any part of one).
std::vector<std::string> Prepared(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("terrain")) out.push_back(name);
  }
  return out;
}

class TerrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
  }

  // A GeoTIFF of 850 m over 40° to 65° N, 20° W to 40° E in 0.25° cells, but for a square
  // without data (nodata) of 54° to 55° N, 10° to 11° E, written by gdal_translate.
  std::string MakeElevationFile() {
    const std::string asc = files_.path() + "/ground.asc";
    std::string text =
        "ncols 240\nnrows 100\nxllcorner -20\nyllcorner 40\ncellsize 0.25\n"
        "NODATA_value -9999\n";
    for (int row = 0; row < 100; ++row) {
      const double lat = 65 - 0.25 * (row + 0.5);
      for (int col = 0; col < 240; ++col) {
        const double lon = -20 + 0.25 * (col + 0.5);
        const bool hole = lat > 54 && lat < 55 && lon > 10 && lon < 11;
        text += hole ? "-9999 " : "850 ";
      }
      text += "\n";
    }
    EXPECT_FALSE(WriteFileBytes(asc, text));
    const std::string tif = files_.path() + "/ground.tif";
    ProcessOptions o;
    o.path = "gdal_translate";
    o.args = {"-q",  "-of",       "GTiff", "-a_srs", "EPSG:4326", "-co", "COMPRESS=DEFLATE",
              "-co", "TILED=YES", asc,     tif};
    auto p = Process::Start(std::move(o));
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (p.ok()) {
      EXPECT_EQ((*p)->WaitExit(60s), ExitStatus::Exited(0)) << (*p)->Transcript();
    }
    return tif;
  }

  std::vector<std::string> Env(int port, const std::string& terrain, const Mirror* mirror) {
    std::vector<std::string> env;
    for (std::string& e : IsolatedApiEnv(redis_.get(), port)) {
      if (mirror != nullptr && e.starts_with("ORVO_VELMORA_GRIB_DATASET_URL=")) continue;
      env.push_back(std::move(e));
    }
    if (mirror != nullptr) env.push_back("ORVO_VELMORA_GRIB_DATASET_URL=" + mirror->RootURL());
    env.push_back("ORVO_VELMORA_GRIB_DIR=" + data_.path());
    env.push_back("ORVO_VELMORA_PREDICTION_ENABLED=true");
    env.push_back("ORVO_VELMORA_TERRAIN_FILE=" + terrain);
    return env;
  }

  static HttpResponse Get(int port, const std::string& target) {
    auto res = RoundTrip(port, BuildRequest("GET", target, {}, ""), 30s);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : HttpResponse{};
  }

  std::unique_ptr<RedisServer> redis_;
  TempDir files_{"velmora-terrain-files"};
  TempDir data_{"velmora-terrain-data"};
};

TEST_F(TerrainTest, FlightsLandOnTheTerrainModelAndTheGroundRouteAnswersIt) {
  const std::string tif = MakeElevationFile();
  ASSERT_FALSE(WriteForecastFixture(files_.path()));
  std::unique_ptr<Mirror> mirror = Mirror::Start(files_.path());
  ASSERT_NE(mirror, nullptr);

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start: prepared" : "second start: reused");
    const int port = FreeLoopbackPort();
    std::unique_ptr<Process> api = StartApi(Env(port, tif, mirror.get()));
    ASSERT_NE(api, nullptr);
    auto loaded = api->WaitForMessage("terrain model loaded", kWait);
    ASSERT_TRUE(loaded.has_value()) << api->Transcript();
    EXPECT_EQ(loaded->StringAt("file"), tif);
    EXPECT_EQ(loaded->Find("prepared_now")->AsBool(), first);
    EXPECT_EQ(loaded->Find("west")->AsNumber(), -20);
    EXPECT_EQ(loaded->Find("north")->AsNumber(), 65);
    EXPECT_EQ(Prepared(data_.path()).size(), 1u);
    ASSERT_TRUE(api->WaitForMessage("GRIB update completed successfully", kWait))
        << api->Transcript();
    ASSERT_TRUE(WaitUntilServing(*api, port));

    const std::string body =
        "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,\"launch_datetime\":\"" + NextHour() +
        "\",\"profile\":\"standard_profile\",\"ascent_rate\":5,\"burst_altitude\":30000,"
        "\"descent_rate\":5}";
    auto res = RoundTrip(
        port, BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, body),
        30s);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    ASSERT_EQ(res->status, 200) << res->body;
    std::string why;
    auto answer = JsonValue::Parse(res->body, &why);
    ASSERT_TRUE(answer.has_value()) << why;
    EXPECT_EQ(answer->Find("metadata")->StringAt("ground"), "terrain");
    EXPECT_EQ(answer->Find("metadata")->StringAt("atmosphere"), "standard");
    EXPECT_EQ(answer->Find("request")->Find("launch_altitude")->AsNumber(), 850);
    const auto& stages = answer->Find("prediction")->Items();
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0].Find("trajectory")->Items().front().Find("altitude")->AsNumber(), 850);
    EXPECT_EQ(stages[1].Find("trajectory")->Items().back().Find("altitude")->AsNumber(), 850);

    struct Case {
      std::string target;
      int status;
      std::string body;
    };
    const Case cases[] = {
        {"/api/v1/ground?latitude=52.2&longitude=0.1", 200,
         R"({"latitude":52.2,"longitude":0.1,"altitude":850,"source":"terrain"})"},
        {"/api/v1/ground?latitude=54.5&longitude=10.5", 200,
         R"({"latitude":54.5,"longitude":10.5,"altitude":0,"source":"sea level"})"},
        {"/api/v1/ground?latitude=-33.9&longitude=18.4", 200,
         R"({"latitude":-33.9,"longitude":18.4,"altitude":0,"source":"sea level"})"},
        {"/api/v1/ground?latitude=91&longitude=0", 400,
         R"({"message":"invalid parameter","details":"latitude: must be within [-90, 90]"})"},
        {"/api/v1/ground?longitude=0", 400,
         R"({"message":"missing parameter","details":"latitude"})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      const HttpResponse got = Get(port, c.target);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
    }
    EXPECT_EQ(Get(port, "/api/v1/ground/x").status, 404);
  }
}

TEST_F(TerrainTest, AFileThatIsNoElevationModelStopsTheStart) {
  const std::string text = files_.path() + "/notes.tif";
  ASSERT_FALSE(WriteFileBytes(text, "this is no TIFF file\n"));
  const std::string empty = files_.path() + "/empty.tif";
  ASSERT_FALSE(WriteFileBytes(empty, ""));
  for (const std::string& file : {text, empty, files_.path() + "/missing.tif"}) {
    SCOPED_TRACE(file);
    std::unique_ptr<Process> api = StartApi(Env(FreeLoopbackPort(), file, nullptr));
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->WaitExit(kWait), ExitStatus::Exited(1)) << api->Transcript();
    std::vector<JsonValue> fatal;
    for (const JsonValue& line : api->JsonLines()) {
      if (line.StringAt("level") == "fatal") fatal.push_back(line);
    }
    ASSERT_EQ(fatal.size(), 1u) << api->Transcript();
    EXPECT_EQ(fatal[0].StringAt("msg"), "failed to load terrain model");
    EXPECT_EQ(fatal[0].StringAt("file"), file);
    EXPECT_FALSE(fatal[0].StringAt("error").empty());
    EXPECT_TRUE(Prepared(data_.path()).empty());
    EXPECT_TRUE(api->LinesWithMessage("service started successfully").empty());
  }
}

}  // namespace
}  // namespace velmora::e2e
