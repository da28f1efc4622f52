#include "bench/gfs_cycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"
#include "tests/support/gribgen.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

// Bump when the generated files change, so that an old cache is rebuilt.
constexpr const char* kCacheVersion = "gfs-like v1";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The isobaric levels of a GFS 0.5-degree file in Pa: the 34 the cube keeps and 40 hPa.
std::vector<int64_t> fileLevels() {
  std::vector<int64_t> levels;
  for (double hpa : grib::pressureLevels) levels.push_back(std::llround(hpa * 100));
  levels.push_back(4000);
  return levels;
}

support::GribField makeField(int64_t category, int64_t number, int64_t surfaceType, int64_t value,
                             int64_t step, uint32_t seed) {
  support::GribField f;
  f.category = category;
  f.number = number;
  f.surfaceType = surfaceType;
  f.surfaceValue = value;
  f.forecastHours = step;
  f.values = support::WindLikeValues(static_cast<size_t>(grib::kGridValues), seed);
  return f;
}

// One forecast file: 180 fields, 70 of them u and v on isobaric levels (68 on kept levels).
std::string makeFile(int64_t step) {
  const auto pack = support::GribPacking::kSpatialDifferencing;
  std::string bytes;
  auto append = [&](core::Result<std::string> r) {
    if (!r) fail(r.error().Text());
    bytes += *r;
  };
  uint32_t seed = static_cast<uint32_t>(step) * 1000;
  for (int64_t pa : fileLevels()) {
    // Distractors at the same level first, as in GFS files: height, temperature, humidity.
    append(support::EncodeWithG2c({makeField(3, 5, 100, pa, step, ++seed)}, pack));
    append(support::EncodeWithG2c({makeField(0, 0, 100, pa, step, ++seed)}, pack));
    append(support::EncodeWithG2c({makeField(1, 1, 100, pa, step, ++seed)}, pack));
    append(support::EncodeWithG2c(
        {makeField(2, 2, 100, pa, step, ++seed), makeField(2, 3, 100, pa, step, ++seed)}, pack));
  }
  // Surface fields: pressure, temperature, 10 m winds, precipitable water.
  append(support::EncodeWithG2c({makeField(3, 0, 1, 0, step, ++seed)}, pack));
  append(support::EncodeWithG2c({makeField(0, 0, 1, 0, step, ++seed)}, pack));
  append(support::EncodeWithG2c(
      {makeField(2, 2, 103, 10, step, ++seed), makeField(2, 3, 103, 10, step, ++seed)}, pack));
  append(support::EncodeWithG2c({makeField(1, 3, 200, 0, step, ++seed)}, pack));
  return bytes;
}

}  // namespace

void ensureCycle(const std::string& dir) {
  fs::create_directories(dir);
  const std::string stamp = dir + "/VERSION";
  std::string have;
  if (FILE* f = std::fopen(stamp.c_str(), "r")) {
    char buf[64] = {};
    have.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
    std::fclose(f);
  }
  bool complete = have == kCacheVersion;
  for (int64_t s : grib::steps) {
    complete = complete && fs::exists(grib::forecastPath(dir, kRun, s));
  }
  if (complete) return;

  std::printf("generating 17 forecast files in %s (once; kept between runs)...\n", dir.c_str());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < grib::steps.size();) {
        const std::string path = grib::forecastPath(dir, kRun, grib::steps[i]);
        if (auto err = support::WriteFileBytes(path + ".tmp", makeFile(grib::steps[i]))) {
          fail(err.Text());
        }
        fs::rename(path + ".tmp", path);
      }
    };
    std::vector<std::thread> pool;
    const int n = std::min(core::UsableCores(), 8);
    for (int i = 0; i < n; ++i) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto err = support::WriteFileBytes(stamp, kCacheVersion)) fail(err.Text());
  std::printf("generated in %.1f s\n", took);
}

}  // namespace velmora::bench
