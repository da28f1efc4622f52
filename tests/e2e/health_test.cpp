// The operator's port under the real velmora-api: /healthz answers while the process serves;
// /readyz is 503 until a cycle is installed, 200 then, and 503 again for a cycle older than the
// dataset lifetime plus the update interval; /metrics counts what happened, in a text that
// Prometheus' own Python client reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/weather_rig.h"
#include "tests/support/gribgen.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velmora::e2e {
namespace {

using namespace support;
using namespace std::chrono_literals;

HttpResponse Get(int port, const std::string& path) {
  auto res = RoundTrip(port, BuildRequest("GET", path), 30s);
  EXPECT_TRUE(res.ok()) << res.error().Text();
  return res.ok() ? *res : HttpResponse{};
}

TEST(HealthTest, ReadyOnceACycleIsInstalledAndWhileItIsYoungEnough) {
  std::unique_ptr<WeatherRig> rig = WeatherRig::Create(kSmallGrid);
  ASSERT_NE(rig, nullptr);
  // The first runs fail, so the service is seen serving before any cycle is installed.
  rig->SetFaultOnStep(24, MirrorFault::WithStatus(503));
  const int port = FreeLoopbackPort();
  ASSERT_TRUE(rig->StartService(
      {"ORVO_VELMORA_METRICS_PORT=" + std::to_string(port), "ORVO_VELMORA_GRIB_UPDATER_INTERVAL=1h",
       "ORVO_VELMORA_GRIB_UPDATER_TIMEOUT=30s", "ORVO_VELMORA_GRIB_UPDATER_RETRY=200ms"}));
  ASSERT_TRUE(rig->service().WaitForMessage("operator's listener started", 30s))
      << rig->service().Transcript();
  ASSERT_TRUE(rig->WaitForCount("GRIB update failed", 1)) << rig->service().Transcript();
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  EXPECT_EQ(Get(port, "/healthz").body, "ok\n");
  const HttpResponse before = Get(port, "/readyz");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no forecast cycle installed yet\n");

  rig->mirror()->ClearFaults();
  ASSERT_TRUE(rig->WaitForCount("GRIB update completed successfully", 1))
      << rig->service().Transcript();
  const HttpResponse after = Get(port, "/readyz");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body.starts_with("ready: cycle ")) << after.body;
  EXPECT_EQ(Get(port, "/metricz").status, 404);

  // The API's own answers, the runs and the data directory, as counted.
  rig->ExpectServing();
  const HttpResponse scraped = Get(port, "/metrics");
  ASSERT_EQ(scraped.status, 200);
  const std::string& text = scraped.body;
  for (const std::string_view line : {
           R"(velmora_update_runs_total{outcome="success"} 1)",
           R"(velmora_http_requests_total{route="/api/v1/prediction",code="501"})",
           "velmora_data_cycles 1",
           "# TYPE velmora_http_request_duration_seconds histogram",
           "velmora_dataset_age_seconds ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find(R"(velmora_update_runs_total{outcome="failure"} 0)"), std::string::npos);
  // The cycle was downloaded: requests and bytes were counted.
  EXPECT_NE(text.find("velmora_download_requests_total "), std::string::npos);
  EXPECT_EQ(text.find("velmora_download_requests_total 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("velmora_download_bytes_total 0\n"), std::string::npos) << text;
  // Prometheus' client library reads every family back: Debian's, installed for Debian's own
  // Python, which is preferred over any other on PATH.
  TempDir dir("velmora-health-metrics");
  ASSERT_FALSE(WriteFileBytes(dir.path() + "/metrics.txt", text));
  ProcessOptions o;
  o.path = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  o.args = {"-c",
            "import sys\n"
            "from prometheus_client.parser import text_string_to_metric_families as parse\n"
            "names = {f.name for f in parse(open(sys.argv[1]).read())}\n"
            "want = {'velmora_http_requests', 'velmora_update_runs', 'velmora_data_bytes'}\n"
            "sys.exit(0 if want <= names else 1)\n",
            dir.path() + "/metrics.txt"};
  auto python = Process::Start(std::move(o));
  ASSERT_TRUE(python.ok()) << python.error().Text();
  EXPECT_EQ((*python)->WaitExit(60s), ExitStatus::Exited(0)) << (*python)->Transcript();
  auto post = RoundTrip(port, BuildRequest("POST", "/readyz", {}, "x"), 30s);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->status, 405);
  rig->StopService();

  // The same cycle, adopted by a service whose lifetime and interval are shorter than its age
  // (a cycle is at least 4 hours old when it is fetched).
  ASSERT_TRUE(
      rig->StartService({"ORVO_VELMORA_METRICS_PORT=" + std::to_string(port),
                         "ORVO_VELMORA_GRIB_TTL=1h", "ORVO_VELMORA_SCHEDULER_ENABLED=false"}));
  ASSERT_TRUE(rig->service().WaitForMessage("operator's listener started", 30s))
      << rig->service().Transcript();
  const HttpResponse stale = Get(port, "/readyz");
  EXPECT_EQ(stale.status, 503);
  EXPECT_NE(
      stale.body.find("beyond the dataset lifetime (1h0m0s) plus the update interval (6h0m0s)"),
      std::string::npos)
      << stale.body;
  rig->StopService();
}

}  // namespace
}  // namespace velmora::e2e
