// Loads of one file at once, and lookups on many threads: what two service instances on one data
// directory, or one instance's request threads, do.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/pkg/terrain/detail/test_geotiff.h"
#include "internal/pkg/terrain/terrain.h"
#include "tests/support/temp_dir.h"

namespace velmora::terrain {
namespace {

// Releases six loads of one file together into an empty directory, then checks what they report:
// each must succeed, they must name the same grid, and one alone may have prepared it.
TEST(TerrainConcurrencyTest, LoadsAtOnceShareOnePreparation) {
  support::TempDir tmp("velmora-terrain");
  const std::string dir = tmp.path() + "/data";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  detail::TestGeoTiff f;
  f.columns = 400;
  f.rows = 300;
  f.values = detail::TestRelief(f.columns, f.rows);
  // 400 x 300 samples in tiles of 64 make 7 x 5 = 35 tiles, those on the eastern and southern
  // edges only partly filled.
  f.tile = 64;
  f.compression = COMPRESSION_ADOBE_DEFLATE;
  f.tie_lon = -10;
  f.tie_lat = 60;
  f.dlon = f.dlat = 0.01;
  const std::string path = tmp.path() + "/dem.tif";
  ASSERT_TRUE(detail::WriteTestGeoTiff(path, f));

  constexpr int kLoaders = 6;
  std::vector<std::optional<LoadInfo>> infos(kLoaders);
  std::vector<std::string> errors(kLoaders);
  std::latch start(kLoaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoaders; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until the last has arrived, so that the loads overlap instead of running
      // one after another.
      start.arrive_and_wait();
      auto model = Model::Load(path, dir, logger::Logger::Nop());
      if (model) {
        // Each thread writes its own slot of vectors sized beforehand, so no lock is needed; the
        // main thread reads them after the joins.
        infos[i] = (*model)->Info();
      } else {
        errors[i] = model.error().Text();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int prepared = 0;
  for (int i = 0; i < kLoaders; ++i) {
    ASSERT_TRUE(infos[i].has_value()) << errors[i];
    prepared += infos[i]->prepared_now ? 1 : 0;
    EXPECT_EQ(infos[i]->prepared, infos[0]->prepared);
  }
  EXPECT_EQ(prepared, 1);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // A single expected name also rules out a leftover .part, and makes the iterator's unspecified
  // order harmless.
  EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(infos[0]->prepared).filename()});
}

TEST(TerrainConcurrencyTest, LookupsOnManyThreadsReadWhatOneThreadReads) {
  support::TempDir tmp("velmora-terrain");
  detail::TestGeoTiff f;
  f.columns = 360;
  f.rows = 180;
  f.values = detail::TestRelief(f.columns, f.rows);
  f.tie_lon = -180;
  f.tie_lat = 90;
  const std::string path = tmp.path() + "/globe.tif";
  ASSERT_TRUE(detail::WriteTestGeoTiff(path, f));
  auto model = Model::Load(path, tmp.path(), logger::Logger::Nop());
  ASSERT_TRUE(model.ok()) << model.error().Text();
  const Model& m = **model;

  std::mt19937 rng(3);
  // Longitudes cover three full turns, so many points lie outside -180 to 180.
  std::uniform_real_distribution<double> lat(-90, 90), lon(-540, 540);
  std::vector<std::pair<double, double>> points(20000);
  for (auto& p : points) p = {lat(rng), lon(rng)};
  std::vector<std::optional<double>> alone;
  // The reference answers are taken before a second thread touches the model.
  for (const auto& [la, lo] : points) alone.push_back(m.GroundAt(la, lo));

  constexpr int kReaders = 8;
  std::atomic<int> mismatches{0};
  std::latch start(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t k = 0; k < points.size(); ++k) {
        // Each thread visits every point but starts 2503 further on than the one before, thread 7
        // at 17521, so that they read different places at once.
        const size_t i = (k + static_cast<size_t>(t) * 2503) % points.size();
        // Compared exactly, without a tolerance: the same lookup must give the same value, and no
        // value must stay no value.
        if (m.GroundAt(points[i].first, points[i].second) != alone[i]) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace velmora::terrain
