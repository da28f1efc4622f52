// The terrain model on a global 30″ grid (43200 x 21600 samples, as ETOPO 2022 and GMTED2010 ship
// it): nanoseconds per ground lookup along flights (consecutive points a few hundred metres
// apart) and at random points on the globe, from one thread and from every usable core, and the
// time and resident memory of a Load that finds the grid prepared.
//
// The source GeoTIFF (terrain_source.h) is generated once into the cache directory,
// $TERRAIN_BENCH_CACHE or <build>/bench-terrain-cache, and kept between runs with the grid prepared
// from it (about 2.3 GB together). The run that prepares the grid prints how long that took and how
// much memory the process held at most meanwhile; later runs print the figure recorded then.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/terrain_source.h"
#include "internal/pkg/terrain/terrain.h"
#include "pkg/core/system.h"

namespace {

using velmora::terrain::Model;

std::string CacheDir() {
  if (const char* dir = std::getenv("TERRAIN_BENCH_CACHE"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  // The binary is <build>/bench/terrain_bench.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() +
         "/bench-terrain-cache";
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Fixture {
  std::string source;
  std::string dir;
  std::unique_ptr<Model> model;
  int64_t rss_added_by_load = 0;
  std::vector<std::pair<double, double>> random_points;

  Fixture() {
    const std::string cache = CacheDir();
    dir = cache + "/data";
    std::filesystem::create_directories(dir);
    source = cache + "/global-30s.tif";
    if (!std::filesystem::exists(source)) {
      std::printf("terrain: generating %s (once)\n", source.c_str());
      std::fflush(stdout);
      velmora::bench::WriteGlobalTerrain(source, 120);
    }
    const std::string record = cache + "/preparation.txt";
    const auto start = std::chrono::steady_clock::now();
    auto first = Model::Load(source, dir, velmora::logger::Logger::Nop());
    if (!first) {
      std::fprintf(stderr, "terrain: %s\n", first.error().Text().c_str());
      std::abort();
    }
    if ((*first)->Info().prepared_now) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      char line[256];
      std::snprintf(line, sizeof line,
                    "prepared the global 30\" grid (%lld bytes) from %lld bytes of GeoTIFF in "
                    "%.1f s on %d usable cores, at most %ld MB resident meanwhile",
                    static_cast<long long>((*first)->Info().prepared_bytes),
                    static_cast<long long>(std::filesystem::file_size(source)), seconds,
                    velmora::core::UsableCores(), usage.ru_maxrss / 1024);
      std::ofstream(record) << line << "\n";
    }
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    std::printf("terrain: %s\n", line.empty() ? "preparation time not recorded" : line.c_str());
    first.value().reset();

    // The resident memory a Load that finds the grid prepared adds: its header page, its
    // records; the samples stay in the page cache until lookups touch them.
    const int64_t before = ResidentBytes();
    auto loaded = Model::Load(source, dir, velmora::logger::Logger::Nop());
    rss_added_by_load = ResidentBytes() - before;
    if (!loaded || (*loaded)->Info().prepared_now) std::abort();
    model = std::move(loaded).value();

    std::mt19937 rng(42);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
    random_points.resize(1 << 20);
    for (auto& p : random_points) p = {lat(rng), lon(rng)};
    // Warm: every page of the grid that the lookups below touch in memory.
    for (const auto& [la, lo] : random_points) benchmark::DoNotOptimize(model->GroundAt(la, lo));
    for (int flight = 0; flight < 64; ++flight)
      Flight(flight,
             [&](double la, double lo) { benchmark::DoNotOptimize(model->GroundAt(la, lo)); });
  }

  // The points of one of 64 flights: 8000 steps of about 250 m (a flight of a few hours seen
  // every few seconds), its heading turning slowly.
  template <class F>
  static void Flight(int flight, F&& visit) {
    std::mt19937 rng(static_cast<uint32_t>(flight));
    double lat = std::uniform_real_distribution<double>(-60, 60)(rng);
    double lon = std::uniform_real_distribution<double>(-180, 180)(rng);
    double heading = std::uniform_real_distribution<double>(0, 2 * M_PI)(rng);
    for (int step = 0; step < 8000; ++step) {
      visit(lat, lon);
      heading += 0.002;
      lat += 0.00225 * std::cos(heading);
      lon += 0.00225 * std::sin(heading) / std::cos(lat * M_PI / 180);
    }
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

void BM_LookupAlongFlight(benchmark::State& state) {
  const Model& model = *SharedFixture().model;
  // The flights' points are computed beforehand: the figure is the lookup's alone.
  std::vector<std::pair<double, double>> points;
  for (int flight = 0; flight < 64; ++flight) {
    Fixture::Flight(flight, [&](double la, double lo) { points.emplace_back(la, lo); });
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 8000;
  for (auto _ : state) {
    const auto& [lat, lon] = points[i];
    benchmark::DoNotOptimize(model.GroundAt(lat, lon));
    if (++i == points.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupRandom(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const size_t mask = f.random_points.size() - 1;
  size_t i = static_cast<size_t>(state.thread_index()) * 99991;
  for (auto _ : state) {
    const auto& [lat, lon] = f.random_points[i++ & mask];
    benchmark::DoNotOptimize(f.model->GroundAt(lat, lon));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LoadPreparedGlobal30s(benchmark::State& state) {
  Fixture& f = SharedFixture();
  for (auto _ : state) {
    auto model = Model::Load(f.source, f.dir, velmora::logger::Logger::Nop());
    if (!model || (*model)->Info().prepared_now) {
      state.SkipWithError("the grid was not found prepared");
      break;
    }
    benchmark::DoNotOptimize(model);
  }
  state.counters["rss_added_kB"] = static_cast<double>(f.rss_added_by_load) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SharedFixture();
  for (const int threads : {1, velmora::core::UsableCores()}) {
    benchmark::RegisterBenchmark("BM_LookupAlongFlight", BM_LookupAlongFlight)->Threads(threads);
    benchmark::RegisterBenchmark("BM_LookupRandom", BM_LookupRandom)->Threads(threads);
  }
  benchmark::RegisterBenchmark("BM_LoadPreparedGlobal30s", BM_LoadPreparedGlobal30s)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
