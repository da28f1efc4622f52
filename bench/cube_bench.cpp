// Cube assembly against the disk's limit.
//
// Generates a cycle of 17 full-size GFS-like forecast files once (about 180 fields each: u and v
// on 35 isobaric levels as two-field messages, plus temperature, humidity, height and surface
// fields, all with spatial-differencing packing) into a cache directory that is kept between
// runs, then measures in the same run:
//   - writing and fsyncing a cube-sized file sequentially (what the disk allows at best),
//   - assembling the cube from the cached files (the service's path),
//   - a plain single-threaded ecCodes pass that decodes the same u and v fields.
//
// With --horizon H (48 to 240 hours) it also assembles a cycle of that horizon's steps, with its
// heights file, from the same 17 files linked under the later steps' names (the assembly reads a
// file's fields and reference time, not its forecast hour): what an update of that horizon
// writes, against the disk's limit for as many bytes.
//
// usage: cube_bench [--cache DIR] [--out DIR] [--workers N] [--repeat N] [--horizon H]

#include <eccodes.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/gfs_cycle.h"
#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/cubes/assemble.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

using bench::kRun;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double TimeIt(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "cube_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes and fsyncs a cube-sized file sequentially from one buffer.
double SequentialWrite(const std::string& path) {
  std::vector<char> buf(8 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  const double took = TimeIt([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die(core::OSError("create " + path, errno).Text());
    for (int64_t done = 0; done < grib::kCubeBytes;) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), grib::kCubeBytes - done));
      const ssize_t w = write(fd, buf.data(), n);
      if (w <= 0) Die(core::OSError("write " + path, errno).Text());
      done += w;
    }
    if (fsync(fd) != 0) Die(core::OSError("fsync " + path, errno).Text());
    close(fd);
  });
  fs::remove(path);
  return took;
}

bool Kept(long pascals) {
  for (double hpa : grib::pressureLevels) {
    if (std::llround(hpa * 100) == pascals) return true;
  }
  return false;
}

// Decodes the u and v fields the cube keeps, of every cached file, on this thread.
double EccodesPass(const std::string& dir, size_t& fields) {
  codes_grib_multi_support_on(nullptr);
  std::vector<double> values(static_cast<size_t>(grib::kGridValues));
  fields = 0;
  return TimeIt([&] {
    for (int64_t s : grib::steps) {
      const std::string path = grib::ForecastPath(dir, kRun, s);
      FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) Die("open " + path);
      int rc = 0;
      while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &rc)) {
        long category = 0, number = 0, surface = 0, value = 0;
        codes_get_long(h, "parameterCategory", &category);
        codes_get_long(h, "parameterNumber", &number);
        codes_get_long(h, "typeOfFirstFixedSurface", &surface);
        codes_get_long(h, "scaledValueOfFirstFixedSurface", &value);
        if (category == 2 && (number == 2 || number == 3) && surface == 100 && Kept(value)) {
          size_t n = values.size();
          if (codes_get_double_array(h, "values", values.data(), &n) != 0) Die("decode " + path);
          ++fields;
        }
        codes_handle_delete(h);
      }
      codes_grib_multi_support_reset_file(nullptr, f);
      std::fclose(f);
      if (rc != 0) Die("read " + path + ": " + codes_get_error_message(rc));
    }
  });
}

// Links the cached files under the names of every step of horizon in dir, step s taking the file
// of the 17 whose position is s's modulo 17.
void LinkHorizon(const std::string& cache, const std::string& dir, grib::Horizon horizon) {
  fs::create_directories(dir);
  for (int64_t t = 0; t < horizon.StepCount(); ++t) {
    const std::string to = grib::ForecastPath(dir, kRun, grib::Horizon::StepHour(t));
    if (fs::exists(to)) continue;
    const int64_t from = grib::steps[static_cast<size_t>(t % grib::kCubeSteps)];
    std::error_code ec;
    fs::create_hard_link(grib::ForecastPath(cache, kRun, from), to, ec);
    if (ec) Die("link " + to + ": " + ec.message());
  }
}

// The longer horizon's case: its cube and heights file, best of repeat, against the disk's
// rate of the default case's sequential write.
void HorizonCase(const std::string& cache, const std::string& out, grib::Horizon horizon,
                 int workers, int repeat, double disk) {
  const std::string files = cache + "/h" + std::to_string(horizon.Hours());
  LinkHorizon(cache, files, horizon);
  const std::string cube_path = grib::CubePath(out, kRun, horizon);
  const std::string heights_path = grib::HeightsPath(out, kRun, horizon);
  const int64_t cube_bytes = grib::CubeBytes(horizon.StepCount());
  const int64_t heights_bytes = grib::HeightsBytes(horizon.StepCount());
  double took = 1e300;
  for (int r = 0; r < repeat; ++r) {
    core::Error err;
    took =
        std::min(took, TimeIt([&] {
                   err = grib::cubes::AssembleCubeAndHeights(
                       core::Background(), files, kRun, cube_path, heights_path, workers, horizon);
                 }));
    if (err) Die(err.Text());
    fs::remove(cube_path);
    fs::remove(heights_path);
  }
  const double limit = disk * static_cast<double>(cube_bytes + heights_bytes) / grib::kCubeBytes;
  const std::string name = "cube.h" + std::to_string(horizon.Hours());
  std::printf("%lld h: %lld steps, cube %lld bytes, heights file %lld bytes\n",
              static_cast<long long>(horizon.Hours()), static_cast<long long>(horizon.StepCount()),
              static_cast<long long>(cube_bytes), static_cast<long long>(heights_bytes));
  std::printf("%lld h cube and heights file, %d workers: %.3f s (disk limit for both %.3f s)\n",
              static_cast<long long>(horizon.Hours()), workers, took, limit);
  std::printf("figure %s.heights-assembly %.3f s -\n", name.c_str(), took);
  std::printf("figure %s.heights-assembly/disk-limit %.2f ratio -\n", name.c_str(), took / limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cache = "build/bench-cube-cache";
  std::string out;
  int workers = 0;
  int repeat = 1;
  grib::Horizon horizon;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cache") {
      cache = argv[i + 1];
    } else if (flag == "--out") {
      out = argv[i + 1];
    } else if (flag == "--workers") {
      workers = std::atoi(argv[i + 1]);
    } else if (flag == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--horizon") {
      auto h = grib::Horizon::OfHours(std::atoll(argv[i + 1]));
      if (!h.ok()) Die(h.error().Text());
      horizon = *h;
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (out.empty()) out = cache + "/out";
  fs::create_directories(out);
  bench::EnsureCycle(cache);
  if (workers < 1) workers = core::UsableCores();

  uintmax_t bytes = 0;
  for (int64_t s : grib::steps) bytes += fs::file_size(grib::ForecastPath(cache, kRun, s));
  std::printf("forecast files: 17, %.0f MB in all, in %s\n", static_cast<double>(bytes) / 1e6,
              cache.c_str());
  std::printf("usable cores: %d, decoding workers: %d\n", core::UsableCores(), workers);

  const std::string cube_path = grib::CubePath(out, kRun);
  const std::string heights_path = grib::HeightsPath(out, kRun);
  double disk = 1e300, assembly = 1e300, with_heights = 1e300;
  for (int r = 0; r < repeat; ++r) {
    disk = std::min(disk, SequentialWrite(out + "/sequential.bin"));
    core::Error err;
    assembly = std::min(assembly, TimeIt([&] {
                          err = grib::cubes::AssembleCubeWith(core::Background(), cache, kRun,
                                                              cube_path, workers);
                        }));
    if (err) Die(err.Text());
    fs::remove(cube_path);
    // The same cycle with its heights file: the files' heights and 10 m winds decoded too.
    with_heights =
        std::min(with_heights, TimeIt([&] {
                   err = grib::cubes::AssembleCubeAndHeights(core::Background(), cache, kRun,
                                                             cube_path, heights_path, workers);
                 }));
    if (err) Die(err.Text());
    fs::remove(cube_path);
    fs::remove(heights_path);
  }
  // The disk's limit for what the heights case writes: the cube and its heights file at the rate
  // of the cube-sized sequential write.
  const double heights_disk =
      disk * static_cast<double>(grib::kCubeBytes + grib::kHeightsBytes) / grib::kCubeBytes;
  size_t fields = 0;
  const double pass = EccodesPass(cache, fields);

  const double mb = static_cast<double>(grib::kCubeBytes) / 1e6;
  std::printf("sequential write + fsync of %lld bytes: %.3f s (%.0f MB/s)\n",
              static_cast<long long>(grib::kCubeBytes), disk, mb / disk);
  std::printf("cube assembly, %d workers:              %.3f s (%.0f MB/s)\n", workers, assembly,
              mb / assembly);
  std::printf("assembly / disk limit:                  %.2fx (target: at most 1.5x on 4+ cores)\n",
              assembly / disk);
  std::printf("single-threaded ecCodes pass, %zu fields: %.3f s (%.2fx the assembly)\n", fields,
              pass, pass / assembly);
  // The figure lines that scripts/bench collects; the ratio's target holds on 4 cores or more.
  std::printf("figure cube.disk-limit %.3f s -\n", disk);
  std::printf("figure cube.assembly %.3f s -\n", assembly);
  std::printf("figure cube.assembly/disk-limit %.2f ratio %s\n", assembly / disk,
              workers >= 4 ? "<=1.5" : "- (the target needs 4 or more cores)");
  std::printf("cube and heights file, %d workers:     %.3f s (disk limit for both %.3f s)\n",
              workers, with_heights, heights_disk);
  std::printf("figure cube.heights-assembly %.3f s -\n", with_heights);
  std::printf("figure cube.heights-assembly/disk-limit %.2f ratio %s\n",
              with_heights / heights_disk,
              workers >= 4 ? "<=1.5" : "- (the target needs 4 or more cores)");
  if (!horizon.IsDefault()) HorizonCase(cache, out, horizon, workers, repeat, disk);
  return 0;
}
