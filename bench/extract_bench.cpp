// Nanoseconds per wind extraction on a warm, fully written cube, from one thread and from every
// usable core, for random points (every read a cache miss) and along a trajectory, read from the
// dataset itself and through the service that publishes it. The cube is written once into $TMPDIR
// (1.2 GB) and removed at the end.
//
// The service is measured twice: as it runs by default, where replaced datasets are never
// unmapped, and with retention on ("Retained"), where each read announces its dataset so that a
// replaced one can be unmapped once nobody reads it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/fetch/download_base.h"
#include "internal/pkg/grib/grib.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"

namespace {

using velmora::grib::dataset;

constexpr int64_t kRun = 1750593600;

struct Query {
  double lat, lon, alt;
  velmora::core::TimePoint t;
};

struct Fixture {
  std::string dir;
  std::string path;
  std::unique_ptr<dataset> ds;
  std::unique_ptr<velmora::grib::Service> service;
  std::unique_ptr<velmora::grib::Service> retained;  // the same cube, with retention on
  std::vector<Query> queries;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/velmora-extract-bench-" +
          std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) std::abort();
    path = dir + "/20250622_12.cube";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    std::vector<float> grid(velmora::grib::kGridValues);
    std::mt19937 rng(42);
    std::normal_distribution<float> wind(0, 15);
    const int64_t grids = velmora::grib::kCubeBytes / velmora::grib::kGridBytes;
    for (int64_t g = 0; g < grids; ++g) {
      for (float& v : grid) v = wind(rng);
      if (write(fd, grid.data(), velmora::grib::kGridBytes) != velmora::grib::kGridBytes) {
        std::abort();
      }
    }
    close(fd);
    auto c = velmora::grib::openCube(path);
    if (!c.ok()) std::abort();
    ds = std::make_unique<dataset>(std::move(c).value(),
                                   velmora::core::TimePoint(std::chrono::seconds(kRun)));
    // The service adopts the same file at start: it is young, and its name gives the cycle.
    velmora::grib::ServiceConfig cfg;
    cfg.Dir = dir;
    cfg.DatasetURL = boost::urls::url(velmora::grib::fetch::kDefaultDatasetURL);
    auto s = velmora::grib::New(cfg);
    if (!s.ok()) std::abort();
    service = std::move(s).value();
    cfg.Retain = 2;
    auto r = velmora::grib::New(cfg);
    if (!r.ok()) std::abort();
    retained = std::move(r).value();
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 360), alt(0, 40000),
        hours(0, 48);
    for (int i = 0; i < 4096; ++i) {
      queries.push_back({lat(rng), lon(rng), alt(rng),
                         velmora::core::TimePoint(std::chrono::seconds(kRun)) +
                             std::chrono::duration_cast<velmora::core::Duration>(
                                 std::chrono::duration<double, std::ratio<3600>>(hours(rng)))});
    }
    // Warm: every grid's data flag decided, the pages in memory.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Query& q : queries) benchmark::DoNotOptimize(ds->WindAt(q.lat, q.lon, q.alt, q.t));
    }
    const velmora::core::Context ctx;
    for (const Query& q : queries) {
      if (!service->Extract(ctx, q.lat, q.lon, q.alt, q.t).ok()) std::abort();
      if (!retained->Extract(ctx, q.lat, q.lon, q.alt, q.t).ok()) std::abort();
    }
  }
  ~Fixture() {
    retained.reset();
    service.reset();
    ds.reset();
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

void BM_Extract(benchmark::State& state) {
  Fixture& f = SharedFixture();
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const Query& q = f.queries[i++ & 4095];
    auto w = f.ds->WindAt(q.lat, q.lon, q.alt, q.t);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same reads through the service's Extract: one atomic load of the current dataset more.
void ServiceExtract(benchmark::State& state, velmora::grib::Service& service) {
  Fixture& f = SharedFixture();
  const velmora::core::Context ctx;
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const Query& q = f.queries[i++ & 4095];
    auto w = service.Extract(ctx, q.lat, q.lon, q.alt, q.t);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ServiceExtract(benchmark::State& state) { ServiceExtract(state, *SharedFixture().service); }
void BM_ServiceExtractRetained(benchmark::State& state) {
  ServiceExtract(state, *SharedFixture().retained);
}

// Taking and dropping a lease on the current dataset, as each prediction does once.
void LeaseTakeAndDrop(benchmark::State& state, velmora::grib::Service& service) {
  for (auto _ : state) {
    velmora::grib::live::DatasetLease lease = service.Lease();
    benchmark::DoNotOptimize(lease);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_LeaseTakeAndDrop(benchmark::State& state) {
  LeaseTakeAndDrop(state, *SharedFixture().service);
}
void BM_LeaseTakeAndDropRetained(benchmark::State& state) {
  LeaseTakeAndDrop(state, *SharedFixture().retained);
}

// A trajectory through the service's Extract, point by point: the reads the cache serves, where
// what the service adds to each read weighs most.
void ServiceTrajectory(benchmark::State& state, velmora::grib::Service& service) {
  const velmora::core::Context ctx;
  const auto start = velmora::core::TimePoint(std::chrono::seconds(kRun + 3600));
  double lat = 52.2 + state.thread_index(), lon = 0.1 + 7 * state.thread_index(), alt = 100;
  int64_t second = 0;
  for (auto _ : state) {
    auto w = service.Extract(ctx, lat, lon, alt, start + std::chrono::seconds(second));
    benchmark::DoNotOptimize(w);
    lat += 1e-5;
    lon += 1e-4;
    alt += 5;
    if (++second == 8000) {
      second = 0;
      alt = 100;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ServiceTrajectory(benchmark::State& state) {
  ServiceTrajectory(state, *SharedFixture().service);
}
void BM_ServiceTrajectoryRetained(benchmark::State& state) {
  ServiceTrajectory(state, *SharedFixture().retained);
}

// What a flight prediction asks: a trajectory of nearby points, one second apart, climbing 5 m/s
// and drifting with the wind, so that consecutive reads share cache lines and pages.
void BM_ExtractTrajectory(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const auto start = velmora::core::TimePoint(std::chrono::seconds(kRun + 3600));
  double lat = 52.2 + state.thread_index(), lon = 0.1 + 7 * state.thread_index(), alt = 100;
  int64_t second = 0;
  for (auto _ : state) {
    auto w = f.ds->WindAt(lat, lon, alt, start + std::chrono::seconds(second));
    benchmark::DoNotOptimize(w);
    lat += 1e-5;
    lon += 1e-4;
    alt += 5;
    if (++second == 8000) {  // back to the ground: 40 km and a bit over two hours later
      second = 0;
      alt = 100;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same trajectory through a lease taken for each flight, as a prediction reads it.
void BM_LeaseTrajectory(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const auto start = velmora::core::TimePoint(std::chrono::seconds(kRun + 3600));
  double lat = 52.2 + state.thread_index(), lon = 0.1 + 7 * state.thread_index(), alt = 100;
  int64_t second = 0;
  velmora::grib::live::DatasetLease lease = f.service->Lease();
  for (auto _ : state) {
    auto w = lease.Extract(lat, lon, alt, start + std::chrono::seconds(second));
    benchmark::DoNotOptimize(w);
    lat += 1e-5;
    lon += 1e-4;
    alt += 5;
    if (++second == 8000) {
      second = 0;
      alt = 100;
      lease = f.service->Lease();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture();
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> benchmarks[] = {
      {"BM_Extract", BM_Extract},
      {"BM_ServiceExtract", BM_ServiceExtract},
      {"BM_ServiceExtractRetained", BM_ServiceExtractRetained},
      {"BM_ServiceTrajectory", BM_ServiceTrajectory},
      {"BM_ServiceTrajectoryRetained", BM_ServiceTrajectoryRetained},
      {"BM_ExtractTrajectory", BM_ExtractTrajectory},
      {"BM_LeaseTrajectory", BM_LeaseTrajectory},
      {"BM_LeaseTakeAndDrop", BM_LeaseTakeAndDrop},
      {"BM_LeaseTakeAndDropRetained", BM_LeaseTakeAndDropRetained},
  };
  // From one thread, and from every usable core.
  for (const auto& [name, function] : benchmarks) {
    benchmark::RegisterBenchmark(name, function)->Threads(1);
    benchmark::RegisterBenchmark(name, function)->Threads(velmora::core::UsableCores());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
