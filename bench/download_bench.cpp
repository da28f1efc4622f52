// Bytes and requests of one cycle's download: whole files against the winds of the cube only.
//
// Serves the full-size generated cycle (bench/gfs_cycle.h) from the test mirror on loopback and
// runs the service's downloader on it once per case, counting what the mirror sent and how many
// requests it answered:
//   - full: the 17 whole files;
//   - winds: inventories and one multi-range request per file;
//   - winds from a server of one range per request (nginx with max_ranges 1, say);
//   - winds from a server that ignores ranges (every file comes whole).
// Each figure is one line: "figure", name, value, unit, target.
//
// usage: download_bench [--cache DIR] [--out DIR]

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/gfs_cycle.h"
#include "internal/pkg/grib/decode/inventory.h"
#include "internal/pkg/grib/downloader.h"
#include "internal/pkg/grib/fetch/request_limiter.h"
#include "internal/pkg/grib/util.h"
#include "pkg/httpclient/client.h"
#include "tests/support/grib_inventory.h"
#include "tests/support/mirror.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr int kParallel = 4;

struct Outcome {
  int64_t bytes = 0;
  int64_t requests = 0;
  int64_t ranges = 0;  // single-range requests
};

Outcome Run(support::Mirror& mirror, const std::string& out, grib::fetch::DownloadMode mode,
            support::MirrorRanges ranges) {
  fs::remove_all(out);
  fs::create_directories(out);
  mirror.SetRanges(ranges);
  mirror.ResetLog();
  grib::Downloader d;
  d.Dir = out;
  d.Parallel = kParallel;
  d.Client = std::make_shared<httpclient::Client>(httpclient::Options{std::chrono::minutes(5)});
  d.Options.base_url = mirror.BaseURL();
  d.Options.mode = mode;
  d.Options.ranges = std::make_shared<grib::fetch::RangeSupport>();
  if (core::Error err = d.Run(core::Background(), bench::kRun)) Die(err.Text());
  Outcome o{mirror.BytesSent(), static_cast<int64_t>(mirror.RequestCount()), 0};
  for (const std::string& r : mirror.RangeHeaders()) {
    o.ranges += !r.empty() && r.find(',') == std::string::npos;
  }
  fs::remove_all(out);
  return o;
}

// The bytes of the messages a winds download must fetch at least: those the inventories locate.
int64_t WindBytes(const std::string& cache) {
  int64_t total = 0;
  for (int64_t s : grib::steps) {
    const std::string path = grib::ForecastPath(cache, bench::kRun, s);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + path);
    const auto size = static_cast<int64_t>(fs::file_size(path));
    const std::string inventory =
        support::InventoryOf(fd, static_cast<uint64_t>(size), "2025062212");
    close(fd);
    auto wanted = grib::decode::ParseInventory(inventory, bench::kRun);
    if (!wanted.ok()) Die(wanted.error().Text());
    for (const grib::decode::ByteRange& r : wanted->messages) {
      total += (r.last < 0 ? size - 1 : r.last) - r.first + 1;
    }
  }
  return total;
}

// One figure line, as scripts/bench collects them: "figure <name> <value> <unit> <target>".
void Line(const char* name, double value, const char* unit, const std::string& target) {
  std::printf("figure %s %.1f %s %s\n", name, value, unit, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string cache = "build/bench-cube-cache";
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cache") {
      cache = argv[i + 1];
    } else if (flag == "--out") {
      out = argv[i + 1];
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (out.empty()) out = cache + "/download-out";
  bench::EnsureCycle(cache);
  auto mirror = support::Mirror::Start(cache);
  if (!mirror) Die("cannot start the mirror");

  const double mb = 1e6;
  const int64_t minimum = WindBytes(cache);
  const Outcome full =
      Run(*mirror, out, grib::fetch::DownloadMode::kFull, support::MirrorRanges::kHonour);
  const Outcome winds =
      Run(*mirror, out, grib::fetch::DownloadMode::kWinds, support::MirrorRanges::kHonour);
  const Outcome single = Run(*mirror, out, grib::fetch::DownloadMode::kWinds,
                             support::MirrorRanges::kOneRangePerRequest);
  const Outcome ignored =
      Run(*mirror, out, grib::fetch::DownloadMode::kWinds, support::MirrorRanges::kIgnore);

  const double per_minute =
      grib::fetch::kDefaultRequestLimit *
      (std::chrono::minutes(1) / std::chrono::duration<double>(grib::fetch::kRequestWindow));
  char buf[128];
  Line("download.full-bytes-per-cycle", full.bytes / mb, "MB", "-");
  Line("download.full-requests-per-cycle", full.requests, "requests", "17");
  std::snprintf(buf, sizeof buf, "<= %.1f (the wind messages, %.1f MB, and 1%%)",
                minimum * 1.01 / mb, minimum / mb);
  Line("download.winds-bytes-per-cycle", winds.bytes / mb, "MB", buf);
  Line("download.winds-share-of-full", 100.0 * winds.bytes / full.bytes, "%", "-");
  Line("download.winds-requests-per-cycle", winds.requests, "requests",
       "<= 34 (an inventory and one range request a file)");
  // A request for several ranges that the server answers with the whole file is declined at its
  // head, but what the sockets already carried is counted.
  std::snprintf(buf, sizeof buf, "<= %.1f (the wind messages and 2%%)", minimum * 1.02 / mb);
  Line("download.winds-one-range-server-bytes", single.bytes / mb, "MB", buf);
  std::snprintf(buf, sizeof buf, "<= %lld (an inventory and a request a wind range, and %d)",
                static_cast<long long>(17 + single.ranges + kParallel), kParallel);
  Line("download.winds-one-range-server-requests", single.requests, "requests", buf);
  std::snprintf(buf, sizeof buf, "< 45 (the update lock), at %.0f requests a minute", per_minute);
  Line("download.winds-one-range-server-minutes", std::ceil(single.requests / per_minute),
       "minutes", buf);
  std::snprintf(buf, sizeof buf, "<= %.1f (the whole files and 1%%)", full.bytes * 1.01 / mb);
  Line("download.winds-ranges-ignored-bytes", ignored.bytes / mb, "MB", buf);
  std::snprintf(buf, sizeof buf, "<= %d (an inventory and the file a file, and %d)", 34 + kParallel,
                kParallel);
  Line("download.winds-ranges-ignored-requests", ignored.requests, "requests", buf);
  std::printf(
      "(\"and %d\": the files fetched at once before the first learns that the server answers a\n"
      " request for several ranges with the whole file each ask for all their ranges once)\n",
      kParallel);
  return 0;
}
