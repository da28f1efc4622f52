// Time per standard-profile prediction (launch at 0 m, 5 m/s ascent, 30,000 m burst, 5 m/s
// descent) on one core, on a warm full-size cube whose winds vary realistically on every level
// and step: the engine alone, and with the request parsed and the answer written as JSON.
//
// Before the timings it reports how far the landing point moves when the integration step is
// halved, the figure the default step is chosen by.
//
// The same flights through the forecast's heights file, and ending on a terrain model (a global 2′
// grid: the lookups cost the same at any resolution, and one of 30″ takes minutes to generate),
// are timed against those.
//
// The cube, its heights file, the terrain file and its prepared grid are written into $TMPDIR
// (1.6 GB) and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/terrain_source.h"
#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/ensemble/ensemble.h"
#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/grib/util.h"
#include "internal/pkg/predict/answer.h"
#include "internal/pkg/predict/date_time.h"
#include "internal/pkg/predict/geo.h"
#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"
#include "internal/pkg/terrain/terrain.h"
#include "internal/pkg/track/repredict.h"
#include "pkg/core/system.h"
#include "pkg/core/work_pool.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

constexpr int64_t kRun = 1750593600;  // 2025-06-22 12:00 UTC
constexpr double kRad = std::numbers::pi / 180;

// Westerlies with a jet near 250 hPa over the mid-latitudes, weak easterlies high in the
// stratosphere, and waves of wavenumber 6 that travel east and change with height, plus small
// cell-to-cell noise: gradients of the size GFS shows, so the step is chosen on honest winds.
void WriteGrid(int fd, int v, int t, int p, const std::vector<float>& noise) {
  const double ln = std::log(grib::pressureLevels[static_cast<size_t>(p)] / 250.0);
  const double jet = 10 + 45 * std::exp(-ln * ln / 0.5) - 14 * std::max(0.0, -ln - 2.5);
  const double hours = 3.0 * t;
  const double phase = 2 * std::numbers::pi * hours / 60 + 0.4 * p;
  std::array<double, grib::kCubeLon> wave{};
  for (int64_t c = 0; c < grib::kCubeLon; ++c) {
    const double lon = 0.5 * static_cast<double>(c) * kRad;
    wave[static_cast<size_t>(c)] = v == 0 ? std::cos(6 * lon - phase) : std::sin(6 * lon - phase);
  }
  std::vector<float> grid(grib::kGridValues);
  for (int64_t r = 0; r < grib::kCubeLat; ++r) {
    const double lat = (90 - 0.5 * static_cast<double>(r)) * kRad;
    const double band = std::exp(-std::pow((std::fabs(lat) - 45 * kRad) / (15 * kRad), 2));
    const double mean = v == 0 ? jet * band * std::cos(lat) : 0;
    const double amplitude = (v == 0 ? 6 : 10) * band;
    for (int64_t c = 0; c < grib::kCubeLon; ++c) {
      const int64_t j = r * grib::kCubeLon + c;
      const size_t n =
          static_cast<size_t>((j + 7919 * (v * 1000 + t * 40 + p)) % grib::kGridValues);
      grid[static_cast<size_t>(j)] =
          static_cast<float>(mean + amplitude * wave[static_cast<size_t>(c)] + noise[n]);
    }
  }
  if (pwrite(fd, grid.data(), grib::kGridBytes, grib::CubeOffset(v, t, p, 0)) != grib::kGridBytes) {
    std::perror("write cube");
    std::abort();
  }
}

rest::PredictionParameters StandardFlight(double lat, double lon, core::TimePoint launch) {
  rest::PredictionParameters p;
  p.setDefaults();
  p.LaunchLatitude.SetTo(lat);
  p.LaunchLongitude.SetTo(lon);
  p.LaunchDatetime.SetTo(predict::UtcDateTime(launch));
  p.LaunchAltitude.SetTo(0);
  p.AscentRate.SetTo(5);
  p.BurstAltitude.SetTo(30000);
  p.DescentRate.SetTo(5);
  return p;
}

// The heights file of the same cycle: each level at the standard atmosphere's height moved by up
// to 300 m in waves across the globe and in time, 10 m winds of the lowest level's noise, and a
// ground of smooth hills up to 2,000 m.
void WriteHeights(int fd, const std::vector<float>& noise) {
  std::vector<float> grid(grib::kGridValues);
  for (int t = 0; t < grib::kCubeSteps; ++t) {
    for (int p = 0; p < grib::kCubeLevels; ++p) {
      double lo = -1000, hi = 80000;  // the standard height of the level, by bisection
      for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (atmosphere::PressureAtAltitude(mid) > grib::pressureLevels[static_cast<size_t>(p)] * 100
             ? lo
             : hi) = mid;
      }
      const double base = atmosphere::GeopotentialOf((lo + hi) / 2);
      for (int64_t j = 0; j < grib::kGridValues; ++j) {
        const double row = static_cast<double>(j / grib::kCubeLon) * kRad / 2;
        const double col = static_cast<double>(j % grib::kCubeLon) * kRad / 2;
        grid[static_cast<size_t>(j)] =
            static_cast<float>(base + 300 * std::sin(3 * col + 0.2 * t) * std::sin(2 * row));
      }
      if (pwrite(fd, grid.data(), grib::kGridBytes, grib::HeightOffset(t, p, 0)) !=
          grib::kGridBytes) {
        std::abort();
      }
    }
    for (int v = 0; v < grib::kCubeVariables; ++v) {
      if (pwrite(fd, noise.data(), grib::kGridBytes, grib::Wind10Offset(v, t, 0)) !=
          grib::kGridBytes) {
        std::abort();
      }
    }
  }
  for (int64_t j = 0; j < grib::kGridValues; ++j) {
    const double row = static_cast<double>(j / grib::kCubeLon) * kRad / 2;
    const double col = static_cast<double>(j % grib::kCubeLon) * kRad / 2;
    grid[static_cast<size_t>(j)] = static_cast<float>(
        std::max(0.0, 2000 * std::sin(5 * col) * std::sin(7 * row) * std::sin(row)));
  }
  if (pwrite(fd, grid.data(), grib::kGridBytes, grib::GroundOffset(0)) != grib::kGridBytes) {
    std::abort();
  }
}

struct Fixture {
  std::string path;
  std::string heights_path;
  std::unique_ptr<grib::dataset> ds;
  std::unique_ptr<predict::DatasetWind> wind;
  // The same cycle with its heights file.
  std::unique_ptr<grib::dataset> ds_heights;
  std::unique_ptr<predict::DatasetWind> wind_heights;
  // A global terrain model and where its files are.
  std::string terrain_dir;
  std::unique_ptr<terrain::Model> terrain;
  std::vector<rest::PredictionParameters> flights;
  std::vector<predict::Request> requests;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr ? tmp : "/tmp") + "/velmora-predict-bench-" +
           std::to_string(getpid()) + ".cube";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      std::perror("create cube");
      std::abort();
    }
    std::mt19937 rng(42);
    std::normal_distribution<float> jitter(0, 1);
    std::vector<float> noise(grib::kGridValues);
    for (float& n : noise) n = jitter(rng);
    for (int v = 0; v < grib::kCubeVariables; ++v) {
      for (int t = 0; t < grib::kCubeSteps; ++t) {
        for (int p = 0; p < grib::kCubeLevels; ++p) WriteGrid(fd, v, t, p, noise);
      }
    }
    close(fd);
    auto c = grib::openCube(path);
    if (!c.ok()) std::abort();
    ds = std::make_unique<grib::dataset>(std::move(c).value(),
                                         core::TimePoint(std::chrono::seconds(kRun)));
    wind = std::make_unique<predict::DatasetWind>(*ds);

    heights_path = path.substr(0, path.size() - 5) + ".heights";
    const int hfd = open(heights_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (hfd < 0 || ftruncate(hfd, grib::kHeightsBytes) != 0) {
      std::perror("create heights file");
      std::abort();
    }
    WriteHeights(hfd, noise);
    close(hfd);
    auto again = grib::openCube(path);
    auto h = grib::Heights::Open(heights_path);
    if (!again.ok() || !h.ok()) std::abort();
    ds_heights = std::make_unique<grib::dataset>(std::move(again).value(), std::move(h).value(),
                                                 core::TimePoint(std::chrono::seconds(kRun)));
    wind_heights = std::make_unique<predict::DatasetWind>(*ds_heights);

    terrain_dir = path.substr(0, path.size() - 5) + "-terrain";
    if (mkdir(terrain_dir.c_str(), 0777) != 0) {
      std::perror("create terrain directory");
      std::abort();
    }
    bench::WriteGlobalTerrain(terrain_dir + "/global-2m.tif", 30);
    auto model =
        terrain::Model::Load(terrain_dir + "/global-2m.tif", terrain_dir, logger::Logger::Nop());
    if (!model) {
      std::fprintf(stderr, "terrain: %s\n", model.error().Text().c_str());
      std::abort();
    }
    terrain = std::move(model).value();

    // Launch sites under the jets of both hemispheres (where steps matter most) at every
    // longitude, at times over the first 40 hours of the forecast.
    std::uniform_real_distribution<double> lat(30, 60), lon(-180, 180), hours(0, 40);
    std::bernoulli_distribution south(0.5);
    const core::TimePoint run{std::chrono::seconds(kRun)};
    for (int i = 0; i < 64; ++i) {
      const auto launch = run + std::chrono::duration_cast<core::Duration>(
                                    std::chrono::duration<double, std::ratio<3600>>(hours(rng)));
      flights.push_back(StandardFlight((south(rng) ? -1 : 1) * lat(rng), lon(rng), launch));
      requests.push_back(
          predict::ParseRequest(rest::OptPredictionParameters(flights.back()), {}).value());
    }
    // Warm: the pages in memory, every grid's data flag decided.
    for (int pass = 0; pass < 2; ++pass) {
      for (const predict::Request& r : requests) {
        benchmark::DoNotOptimize(predict::Predict(r, *wind));
        benchmark::DoNotOptimize(predict::Predict(r, *wind_heights));
        benchmark::DoNotOptimize(predict::Predict(r, *wind, {.terrain = terrain.get()}));
        benchmark::DoNotOptimize(predict::Predict(r, *wind_heights, {.terrain = terrain.get()}));
      }
    }
  }
  ~Fixture() {
    unlink(path.c_str());
    unlink(heights_path.c_str());
    const std::string grid = terrain->Info().prepared;
    terrain.reset();
    unlink(grid.c_str());
    unlink((terrain_dir + "/global-2m.tif").c_str());
    rmdir(terrain_dir.c_str());
  }
};

Fixture& SharedFixture() {
  static Fixture f;
  return f;
}

double MetresBetween(const predict::Point& a, const predict::Point& b) {
  const double s = std::pow(std::sin((b.latitude - a.latitude) * kRad / 2), 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) *
                       std::pow(std::sin((b.longitude - a.longitude) * kRad / 2), 2);
  return 2 * predict::kEarthRadius * std::asin(std::sqrt(s));
}

const predict::Point& Landing(const predict::Flight& f) {
  return f.stages.back().trajectory.back();
}

// How far the landing point moves when the step is halved, over the benchmark's flights.
void ReportStepHalving() {
  Fixture& f = SharedFixture();
  auto landings = [&f](core::Duration step) {
    std::vector<predict::Point> out;
    for (const predict::Request& r : f.requests) {
      out.push_back(Landing(predict::Predict(r, *f.wind, {step}).value()));
    }
    return out;
  };
  double drift = 0;
  const std::vector<predict::Point> standard = landings(predict::kDefaultStep);
  for (size_t i = 0; i < f.requests.size(); ++i) {
    const predict::Point site{{}, f.requests[i].launch_latitude, f.requests[i].launch_longitude, 0};
    drift += MetresBetween(standard[i], site);
  }
  std::printf("step halving over %zu flights (mean drift %.0f km; default step %.1f s):\n",
              f.requests.size(), drift / static_cast<double>(f.requests.size()) / 1000,
              std::chrono::duration<double>(predict::kDefaultStep).count());
  for (core::Duration step : {60s, 30s, 20s, 15s, 12s, 10s, 6s, 5s}) {
    const std::vector<predict::Point> full = landings(step), half = landings(step / 2);
    std::vector<double> moved;
    for (size_t i = 0; i < full.size(); ++i) moved.push_back(MetresBetween(full[i], half[i]));
    std::sort(moved.begin(), moved.end());
    std::printf("  %4.1f s -> %4.1f s: landing moves median %7.3f m, max %7.3f m\n",
                std::chrono::duration<double>(step).count(),
                std::chrono::duration<double>(step / 2).count(), moved[moved.size() / 2],
                moved.back());
  }
  std::fflush(stdout);
}

void PredictStandard(benchmark::State& state, const predict::WindField& wind,
                     const predict::Options& options = {}) {
  Fixture& f = SharedFixture();
  size_t i = 0;
  size_t points = 0;
  for (auto _ : state) {
    auto flight = predict::Predict(f.requests[i++ & 63], wind, options);
    benchmark::DoNotOptimize(flight);
    points += flight->stages[0].trajectory.size() + flight->stages[1].trajectory.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["points"] =
      benchmark::Counter(static_cast<double>(points), benchmark::Counter::kAvgIterations);
}

void BM_PredictStandard(benchmark::State& state) { PredictStandard(state, *SharedFixture().wind); }

// The same flights through the forecast's own heights, air and ground.
void BM_PredictStandardHeights(benchmark::State& state) {
  PredictStandard(state, *SharedFixture().wind_heights);
}

// The same flights ending on the terrain model's ground, without and with the heights file.
void BM_PredictStandardTerrain(benchmark::State& state) {
  PredictStandard(state, *SharedFixture().wind, {.terrain = SharedFixture().terrain.get()});
}
void BM_PredictStandardHeightsTerrain(benchmark::State& state) {
  PredictStandard(state, *SharedFixture().wind_heights, {.terrain = SharedFixture().terrain.get()});
}

// Ensembles of the standard flight through the current cycle, and a launch window of 48 hourly
// launches, on four cores as the service runs them: the caller and three threads of a work pool
// at the service's lower priority (fewer on a smaller machine). Wall time.
constexpr int kEnsembleCores = 4;

core::WorkPool& EnsemblePool() {
  static core::WorkPool pool(std::min(kEnsembleCores, core::UsableCores()) - 1, 10);
  return pool;
}

void BM_Ensemble(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const ensemble::Cycle cycles[] = {{core::TimePoint(std::chrono::seconds(kRun)), f.wind.get()}};
  ensemble::EnsembleRequest request;
  request.members = static_cast<int>(state.range(0));
  request.all_cycles = false;
  size_t i = 0;
  for (auto _ : state) {
    request.seed = i;
    auto result = ensemble::Fly(f.requests[i++ & 63], cycles, request, {}, EnsemblePool());
    if (!result.ok()) {
      state.SkipWithError(result.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["cores"] = EnsemblePool().threads() + 1;
}

void BM_Window48(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const core::TimePoint run{std::chrono::seconds(kRun)};
  size_t i = 0;
  for (auto _ : state) {
    predict::Request r = f.requests[i++ & 63];
    r.launch_time = run;
    auto launches = ensemble::FlyWindow(r, {run, f.wind.get()}, run + 47h, 1h, {}, EnsemblePool());
    if (!launches.ok()) {
      state.SkipWithError(launches.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(launches);
  }
  state.counters["cores"] = EnsemblePool().threads() + 1;
}

// A re-prediction from the track of a flight two thirds down (8,000 positions, one every second or
// so, with a few metres of noise): cleaning, phase, the rates, the wind corrections and the two
// flights of the rest, on one core.
void BM_RepredictTrack8000(benchmark::State& state) {
  Fixture& f = SharedFixture();
  const predict::Flight flight = predict::Predict(f.requests[0], *f.wind).value();
  std::vector<predict::Point> points;
  for (const predict::StageTrack& s : flight.stages) {
    points.insert(points.end(), s.trajectory.begin(), s.trajectory.end());
  }
  const core::TimePoint t0 = points.front().time;
  const double seconds = std::chrono::duration<double>(points.back().time - t0).count() * 0.8;
  track::TrackRequest request;
  request.plan.burst_altitude = 30000;
  request.plan.descent_rate = 5;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1);
  for (int i = 0; i < 8000; ++i) {
    const core::TimePoint t = t0 + std::chrono::duration_cast<core::Duration>(
                                       std::chrono::duration<double>(seconds * i / 8000));
    auto after =
        std::lower_bound(points.begin(), points.end(), t,
                         [](const predict::Point& p, core::TimePoint x) { return p.time < x; });
    if (after == points.begin()) ++after;
    const predict::Point& a = *(after - 1);
    const predict::Point& b = *after;
    const double k = std::chrono::duration<double>(t - a.time).count() /
                     std::chrono::duration<double>(b.time - a.time).count();
    request.track.push_back({t, a.latitude + k * (b.latitude - a.latitude) + 4e-5 * noise(rng),
                             a.longitude + k * (b.longitude - a.longitude) + 6e-5 * noise(rng),
                             a.altitude + k * (b.altitude - a.altitude) + 10 * noise(rng)});
  }
  for (auto _ : state) {
    auto r = track::Repredict(request, *f.wind, {});
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// What a request costs the engine end to end: the parameters normalised, the flight predicted,
// the answer records made and written as JSON.
void BM_PredictAnswerJSON(benchmark::State& state) {
  Fixture& f = SharedFixture();
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const core::TimePoint start = core::SystemClock().Now();
    auto request =
        predict::ParseRequest(rest::OptPredictionParameters(f.flights[i++ & 63]), {}).value();
    auto flight = predict::Predict(request, *f.wind).value();
    const std::string json =
        predict::MakeAnswer(request, flight, start, core::SystemClock().Now()).MarshalJSON();
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ReportStepHalving();
  benchmark::RegisterBenchmark("BM_PredictStandard", BM_PredictStandard)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictStandardHeights", BM_PredictStandardHeights)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictStandardTerrain", BM_PredictStandardTerrain)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictStandardHeightsTerrain", BM_PredictStandardHeightsTerrain)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictAnswerJSON", BM_PredictAnswerJSON)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Ensemble", BM_Ensemble)
      ->Arg(100)
      ->Arg(1000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_RepredictTrack8000", BM_RepredictTrack8000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Window48", BM_Window48)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
