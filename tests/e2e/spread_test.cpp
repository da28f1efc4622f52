// Ensembles, launch windows and re-predictions from a track through the real executable, on the
// fixture's cycle: an ensemble without spread is the single prediction many times over, one with
// spread covers its own landings with its regions as it says and is served again from the cache;
// each launch of a window is the single prediction of its launch time; a track sent as JSON or as
// CSV gets the same re-prediction; and the routes' own parameters are checked.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

constexpr auto kWait = 90s;

std::string HourFromNow(int hours) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto hour = std::chrono::floor<std::chrono::hours>(now) + std::chrono::hours(hours);
  return core::FormatRFC3339(core::UTC(core::TimePoint(hour)));
}

class SpreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
    ASSERT_FALSE(WriteForecastFixture(files_.path()));
    mirror_ = Mirror::Start(files_.path());
    ASSERT_NE(mirror_, nullptr);
    port_ = FreeLoopbackPort();
    std::vector<std::string> env;
    for (std::string& e : IsolatedApiEnv(redis_.get(), port_)) {
      if (e.starts_with("ORVO_VELMORA_GRIB_DATASET_URL=")) continue;
      env.push_back(std::move(e));
    }
    env.push_back("ORVO_VELMORA_GRIB_DATASET_URL=" + mirror_->RootURL());
    env.push_back("ORVO_VELMORA_GRIB_DIR=" + data_.path());
    env.push_back("ORVO_VELMORA_PREDICTION_ENABLED=true");
    api_ = StartApi(env);
    ASSERT_NE(api_, nullptr);
    ASSERT_TRUE(api_->WaitForMessage("GRIB update completed successfully", kWait))
        << api_->Transcript();
    ASSERT_TRUE(WaitUntilServing(*api_, port_));
  }

  // The answer's status and its parsed body.
  std::pair<int, JsonValue> Post(const std::string& path, const std::string& body) {
    auto res =
        RoundTrip(port_, BuildRequest("POST", path, {"Content-Type: application/json"}, body), 60s);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    if (!res.ok()) return {0, {}};
    std::string why;
    auto v = JsonValue::Parse(res->body, &why);
    EXPECT_TRUE(v.has_value()) << why << ": " << res->body;
    return {res->status, v ? *v : JsonValue{}};
  }

  // A standard flight launched at launch, with extra members.
  static std::string Flight(const std::string& launch, const std::string& extra = "") {
    return "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,\"launch_datetime\":\"" + launch +
           "\",\"ascent_rate\":5,\"burst_altitude\":30000,\"descent_rate\":5" + extra + "}";
  }

  static const JsonValue& Landing(const JsonValue& prediction) {
    return prediction.Items().back().Find("trajectory")->Items().back();
  }

  std::unique_ptr<RedisServer> redis_;
  TempDir files_{"velmora-spread-files"};
  TempDir data_{"velmora-spread-data"};
  std::unique_ptr<Mirror> mirror_;
  std::unique_ptr<Process> api_;
  int port_ = 0;
};

TEST_F(SpreadTest, EnsemblesAndWindowsFlyWhatASinglePredictionFlies) {
  const std::string launch = HourFromNow(1);
  auto [status, single] = Post("/api/v1/prediction", Flight(launch));
  ASSERT_EQ(status, 200);
  const JsonValue& landing = Landing(*single.Find("prediction"));

  // Without spread every member is the single prediction.
  auto [s0, none] = Post("/api/v1/prediction/ensemble",
                         Flight(launch,
                                ",\"members\":5,\"ascent_rate_spread\":0,\"descent_rate_spread\":0,"
                                "\"burst_altitude_spread\":0,\"cycles\":\"current\""));
  ASSERT_EQ(s0, 200);
  ASSERT_EQ(none.Find("members")->Items().size(), 5u);
  for (const JsonValue& m : none.Find("members")->Items()) {
    EXPECT_NEAR(m.Find("landing")->Find("latitude")->AsNumber(),
                landing.Find("latitude")->AsNumber(), 1e-5);
    EXPECT_NEAR(m.Find("landing")->Find("longitude")->AsNumber(),
                landing.Find("longitude")->AsNumber(), 1e-5);
    EXPECT_EQ(m.Find("landing")->StringAt("datetime"), landing.StringAt("datetime"));
  }
  EXPECT_EQ(Landing(*none.Find("central")).StringAt("datetime"), landing.StringAt("datetime"));

  // With spread: percentiles in order, both regions, and the same answer from the cache.
  const std::string spread_body = Flight(launch, ",\"members\":200");
  auto [s1, first] = Post("/api/v1/prediction/ensemble", spread_body);
  ASSERT_EQ(s1, 200);
  EXPECT_FALSE(first.Find("metadata")->Find("cached")->AsBool());
  EXPECT_EQ(first.Find("metadata")->Find("members")->AsNumber(), 200);
  const JsonValue* p = first.Find("summary")->Find("distance_percentiles");
  EXPECT_GT(p->Find("50")->AsNumber(), 0);
  EXPECT_LT(p->Find("50")->AsNumber(), p->Find("90")->AsNumber());
  EXPECT_LE(p->Find("90")->AsNumber(), p->Find("95")->AsNumber());
  const auto& features = first.Find("regions")->Find("features")->Items();
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].Find("properties")->Find("probability")->AsNumber(), 0.5);
  EXPECT_EQ(features[1].Find("geometry")->StringAt("type"), "MultiPolygon");
  auto [s2, again] = Post("/api/v1/prediction/ensemble", spread_body);
  ASSERT_EQ(s2, 200);
  EXPECT_TRUE(again.Find("metadata")->Find("cached")->AsBool());
  EXPECT_EQ(again.Find("metadata")->Find("seed")->AsNumber(),
            first.Find("metadata")->Find("seed")->AsNumber());
  EXPECT_EQ(again.Find("members")->Items().back().Find("landing")->StringAt("datetime"),
            first.Find("members")->Items().back().Find("landing")->StringAt("datetime"));

  // Each launch of a window is the single prediction of its time; those past the data say so.
  auto [s3, window] =
      Post("/api/v1/prediction/window",
           Flight(launch, ",\"window_end\":\"" + HourFromNow(3) + "\",\"window_step\":\"1h\""));
  ASSERT_EQ(s3, 200);
  const auto& launches = window.Find("launches")->Items();
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[0].Find("landing")->StringAt("datetime"), landing.StringAt("datetime"));
  auto [s4, later] = Post("/api/v1/prediction", Flight(HourFromNow(3)));
  ASSERT_EQ(s4, 200);
  EXPECT_EQ(launches[2].Find("landing")->StringAt("datetime"),
            Landing(*later.Find("prediction")).StringAt("datetime"));
  auto [s5, past] =
      Post("/api/v1/prediction/window",
           Flight(launch, ",\"window_end\":\"" + HourFromNow(400) + "\",\"window_step\":\"6h\""));
  ASSERT_EQ(s5, 200);
  EXPECT_EQ(past.Find("launches")->Items().back().Find("error")->StringAt("message"),
            "requested time is out of bounds");
}

TEST_F(SpreadTest, TheRoutesOwnParametersAreChecked) {
  const std::string launch = HourFromNow(1);
  struct Case {
    std::string path, extra, details;
  };
  const std::string ens = "/api/v1/prediction/ensemble", win = "/api/v1/prediction/window";
  const Case cases[] = {
      {ens, ",\"members\":0", "members: must be a whole number within [1, 2000]"},
      {ens, ",\"members\":2001", "members: must be a whole number within [1, 2000]"},
      {ens, ",\"members\":1.5", "members: must be a whole number within [1, 2000]"},
      {ens, ",\"ascent_rate_spread\":-0.1", "ascent_rate_spread: must be within [0, 1]"},
      {ens, ",\"cycles\":\"some\"", "cycles: must be \"current\" or \"all\""},
      {ens, ",\"seed\":-1", "seed: must be a whole number within [0, 2^53 - 1]"},
      {ens, ",\"members\":\"many\"", "members: must be a finite number"},
      {win, "", ""},
      {win, ",\"window_end\":\"" + launch + "\"", "window_end: must be after launch_datetime"},
      {win, ",\"window_end\":\"" + HourFromNow(3) + "\",\"window_step\":\"5m\"",
       "window_step: must be at least 10m"},
      {win, ",\"window_end\":\"" + HourFromNow(300) + "\",\"window_step\":\"10m\"",
       "window_step: more than 400 launches up to window_end"},
      {win, ",\"window_end\":\"tomorrow\"", "window_end: must be an RFC 3339 date-time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + c.extra);
    auto [status, body] = Post(c.path, Flight(launch, c.extra));
    EXPECT_EQ(status, 400);
    if (c.details.empty()) {
      EXPECT_EQ(body.StringAt("message"), "missing parameter");
      EXPECT_EQ(body.StringAt("details"), "window_end");
    } else {
      EXPECT_EQ(body.StringAt("message"), "invalid parameter");
      EXPECT_EQ(body.StringAt("details"), c.details);
    }
  }
  // The prediction's own errors and decoding, as on its route.
  auto [status, body] = Post(ens, "{\"launch_latitude\":52.2}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.StringAt("message"), "missing parameter");
  auto res = RoundTrip(port_, BuildRequest("GET", ens, {}, ""), 30s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 405);
}

// A climb of five minutes, reported every 15 s, as JSON and as CSV: the same re-prediction from
// its last position, with the rate fitted from it; and the route's refusals.
TEST_F(SpreadTest, ATrackIsRepredictedFromItsLastPosition) {
  const auto start = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 1h;
  std::string json = "{\"burst_altitude\":30000,\"descent_rate\":5,\"track\":[";
  std::string csv = "datetime,latitude,longitude,altitude\n";
  for (int i = 0; i <= 20; ++i) {
    const std::string t = core::FormatRFC3339(
        core::UTC(core::TimePoint(std::chrono::time_point_cast<std::chrono::seconds>(start)) +
                  std::chrono::seconds(15 * i)));
    const std::string lat = "52.2", lon = std::to_string(0.1 + 0.0021 * i),
                      alt = std::to_string(1000 + 75 * i);
    if (i > 0) json += ',';
    json += "{\"datetime\":\"" + t + "\",\"latitude\":" + lat + ",\"longitude\":" + lon +
            ",\"altitude\":" + alt + "}";
    csv += t + "," + lat + "," + lon + "," + alt + "\n";
  }
  json += "]}";
  const std::string path = "/api/v1/prediction/track";
  auto from_json =
      RoundTrip(port_, BuildRequest("POST", path, {"Content-Type: application/json"}, json), 60s);
  auto from_csv = RoundTrip(port_,
                            BuildRequest("POST", path + "?burst_altitude=30000&descent_rate=5",
                                         {"Content-Type: text/csv"}, csv),
                            60s);
  ASSERT_TRUE(from_json.ok() && from_csv.ok());
  ASSERT_EQ(from_json->status, 200) << from_json->body;
  ASSERT_EQ(from_csv->status, 200) << from_csv->body;
  // Byte for byte the same after the metadata's times.
  const auto tail = [](const std::string& body) {
    return body.substr(body.find("\"prediction\""));
  };
  EXPECT_EQ(tail(from_json->body), tail(from_csv->body));
  std::string why;
  auto answer = JsonValue::Parse(from_json->body, &why);
  ASSERT_TRUE(answer.has_value()) << why;
  const JsonValue* fit = answer->Find("track_fit");
  ASSERT_NE(fit, nullptr);
  EXPECT_EQ(fit->StringAt("phase"), "ascent");
  EXPECT_TRUE(fit->Find("ascent_rate")->Find("fitted")->AsBool());
  EXPECT_NEAR(fit->Find("ascent_rate")->Find("value")->AsNumber(), 5, 0.01);
  EXPECT_FALSE(fit->Find("descent_rate")->Find("fitted")->AsBool());
  EXPECT_TRUE(fit->Find("uncorrected")->Find("landing")->IsObject());
  const JsonValue& first =
      answer->Find("prediction")->Items().front().Find("trajectory")->Items().front();
  EXPECT_EQ(first.Find("altitude")->AsNumber(), 2500);
  EXPECT_NEAR(first.Find("longitude")->AsNumber(), 0.142, 1e-9);

  struct Case {
    std::string media, body;
    int status;
    std::string details;
  };
  const Case cases[] = {
      {"application/json", "{\"burst_altitude\":30000}", 400, "track"},
      {"application/json",
       "{\"track\":[{\"datetime\":\"2025-06-22T12:00:00Z\",\"latitude\":52,"
       "\"longitude\":0,\"altitude\":100}]}",
       400, "track: fewer than 2 usable positions"},
      {"application/json",
       "{\"track\":[{\"datetime\":\"2025-06-22T12:00:00Z\",\"latitude\":95,"
       "\"longitude\":0,\"altitude\":100}]}",
       400, "track: point 0: latitude out of range"},
      {"text/csv", "time,lat\n", 400, ""},
      {"text/plain", "x", 415, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media + " " + c.body);
    auto res =
        RoundTrip(port_, BuildRequest("POST", path, {"Content-Type: " + c.media}, c.body), 30s);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.details.empty()) {
      auto body = JsonValue::Parse(res->body, &why);
      ASSERT_TRUE(body.has_value()) << res->body;
      EXPECT_EQ(body->StringAt("details"), c.details);
    }
  }
}

}  // namespace
}  // namespace velmora::e2e
