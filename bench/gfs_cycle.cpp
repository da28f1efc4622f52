#include "bench/gfs_cycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/decode/decoder.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"
#include "tests/support/gribgen.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

// Bump when the generated files change, so that an old cache is rebuilt.
constexpr const char* kCacheVersion = "gfs-like v2";

// Fields drawn again because ecCodes could not read them back (ReadableMessage).
std::atomic<int> redrawn{0};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The isobaric levels of a GFS 0.5-degree file in Pa: the 34 the cube keeps and 40 hPa.
std::vector<int64_t> FileLevels() {
  std::vector<int64_t> levels;
  for (double hpa : grib::pressureLevels) levels.push_back(std::llround(hpa * 100));
  levels.push_back(4000);
  return levels;
}

support::GribField MakeField(int64_t category, int64_t number, int64_t surface_type, int64_t value,
                             int64_t step, uint32_t seed) {
  support::GribField f;
  f.category = category;
  f.number = number;
  f.surface_type = surface_type;
  f.surface_value = value;
  f.forecast_hours = step;
  f.values = support::WindLikeValues(static_cast<size_t>(grib::kGridValues), seed);
  return f;
}

// Whether ecCodes reads every field of message back: written to scratch and decoded through the
// service's own reader.
bool ReadsBack(const std::string& message, const std::string& scratch) {
  if (auto err = support::WriteFileBytes(scratch, message)) Fail(err.Text());
  auto reader = grib::decode::MessageReader::Open(scratch);
  if (!reader) Fail(reader.error().Text());
  std::vector<double> values(static_cast<size_t>(grib::kGridValues));
  for (;;) {
    auto next = reader->Next();
    if (!next) return false;
    if (!next->has_value()) return true;
    if (!(*next)->Decode(values.data(), values.size())) return false;
  }
}

// One message of the file: the fields that make(seed) returns, encoded with spatial differencing
// and read back before it is kept. ecCodes 2.28 fails one of its own checks on some fields encoded
// so (the decoder's test fixture complex-packing-ecCodes-cannot-read.grib2 holds one, and the
// service refuses such a file), which would leave the benchmark without a cube.
// Real forecast files are read without fault, so such a field is drawn again with other values;
// the count is printed.
std::string ReadableMessage(const std::function<std::vector<support::GribField>(uint32_t)>& make,
                            uint32_t seed, const std::string& scratch) {
  for (uint32_t attempt = 0; attempt < 16; ++attempt) {
    auto encoded = support::EncodeWithG2c(make(seed + attempt * 7919),
                                          support::GribPacking::kSpatialDifferencing);
    if (!encoded) Fail(encoded.error().Text());
    if (ReadsBack(*encoded, scratch)) return *encoded;
    redrawn.fetch_add(1);
  }
  Fail("no readable encoding of field " + std::to_string(seed));
}

// One forecast file: 180 fields, 70 of them u and v on isobaric levels (68 on kept levels).
std::string MakeFile(int64_t step, const std::string& scratch) {
  std::string bytes;
  uint32_t seed = static_cast<uint32_t>(step) * 1000;
  auto one = [&](int64_t category, int64_t number, int64_t surface_type, int64_t value) {
    bytes += ReadableMessage(
        [&](uint32_t s) {
          return std::vector{MakeField(category, number, surface_type, value, step, s)};
        },
        ++seed, scratch);
  };
  // u and v of one level share a message, as in GFS files.
  auto winds = [&](int64_t surface_type, int64_t value) {
    seed += 2;
    bytes += ReadableMessage(
        [&](uint32_t s) {
          return std::vector{MakeField(2, 2, surface_type, value, step, s - 1),
                             MakeField(2, 3, surface_type, value, step, s)};
        },
        seed, scratch);
  };
  for (int64_t pa : FileLevels()) {
    // Distractors at the same level first, as in GFS files: height, temperature, humidity.
    one(3, 5, 100, pa);
    one(0, 0, 100, pa);
    one(1, 1, 100, pa);
    winds(100, pa);
  }
  // Surface fields: pressure, temperature, 10 m winds, precipitable water.
  one(3, 0, 1, 0);
  one(0, 0, 1, 0);
  winds(103, 10);
  one(1, 3, 200, 0);
  std::filesystem::remove(scratch);
  return bytes;
}

}  // namespace

void EnsureCycle(const std::string& dir) {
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
    complete = complete && fs::exists(grib::ForecastPath(dir, kRun, s));
  }
  if (complete) return;

  std::printf("generating 17 forecast files in %s (once; kept between runs)...\n", dir.c_str());
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < grib::steps.size();) {
        const std::string path = grib::ForecastPath(dir, kRun, grib::steps[i]);
        if (auto err =
                support::WriteFileBytes(path + ".tmp", MakeFile(grib::steps[i], path + ".check"))) {
          Fail(err.Text());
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
  if (auto err = support::WriteFileBytes(stamp, kCacheVersion)) Fail(err.Text());
  std::printf("generated in %.1f s (%d messages drawn again: ecCodes could not read them back)\n",
              took, redrawn.load());
}

}  // namespace velmora::bench
