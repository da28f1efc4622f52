// What a loaded model reads: every sample layout publishers ship, the bilinear value between the
// samples, pixels as areas or as points, nodata, the globe's wrap, the antimeridian, the poles,
// inputs of any value, and what Debian's gdal_translate writes.

#include "internal/pkg/terrain/terrain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/pkg/terrain/detail/test_geotiff.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velmora::terrain {
namespace {

using detail::SampleType;
using detail::TestExpectation;
using detail::TestGeoTiff;
using detail::TestRelief;
using detail::TestStored;
using Point = std::pair<double, double>;  // latitude, longitude

class TerrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }

  // Writes f as name and loads it; nullptr (and a failure) when either fails.
  std::unique_ptr<Model> Load(const TestGeoTiff& f, const std::string& name = "dem.tif") {
    const std::string path = tmp_.path() + "/" + name;
    if (!detail::WriteTestGeoTiff(path, f)) {
      ADD_FAILURE() << "cannot write " << path;
      return nullptr;
    }
    return LoadFile(path);
  }

  std::unique_ptr<Model> LoadFile(const std::string& path) {
    auto model = Model::Load(path, dir_, logger::Logger::Nop());
    if (!model) {
      ADD_FAILURE() << model.error().Text();
      return nullptr;
    }
    return std::move(model).value();
  }

  support::TempDir tmp_{"velmora-terrain"};
  const std::string dir_ = tmp_.path() + "/data";
};

// 37 x 23 samples of 0.25° from 10°E 50°N: edge tiles of 16 are partly outside the image.
TestGeoTiff Regional(SampleType sample, double low, double fraction) {
  TestGeoTiff f;
  f.columns = 37;
  f.rows = 23;
  f.sample = sample;
  f.values = TestRelief(f.columns, f.rows, low);
  for (double& v : f.values) v += fraction;
  f.tie_lon = 10;
  f.tie_lat = 50;
  f.dlon = f.dlat = 0.25;
  return f;
}

TestExpectation ExpectationOf(const TestGeoTiff& f) {
  const double half = f.pixel_is_point ? 0 : 0.5;
  return {TestStored(f.values),      f.columns, f.tie_lon + half * f.dlon,
          f.tie_lat - half * f.dlat, f.dlon,    f.dlat};
}

TEST_F(TerrainTest, ReadsEveryLayoutPublishersShip) {
  struct Case {
    const char* name;
    SampleType sample;
    int tile;  // 0: strips
    int rows_per_strip;
    uint16_t compression;
    uint16_t predictor;
    bool bigtiff, big_endian;
    double low, fraction;  // the samples: TestRelief(low) + fraction
  };
  const Case cases[] = {
      {"int16 strips of a row, uncompressed", SampleType::kInt16, 0, 1, COMPRESSION_NONE, 0, false,
       false, -100, 0},
      {"int16 strips of 5 rows, LZW with the horizontal predictor", SampleType::kInt16, 0, 5,
       COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false, false, -100, 0},
      {"int16 tiles, DEFLATE (as ETOPO and GMTED ship)", SampleType::kInt16, 16, 0,
       COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false, false, -100, 0},
      {"float32 tiles, DEFLATE with the float predictor (as Copernicus ships)",
       SampleType::kFloat32, 16, 0, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_FLOATINGPOINT, false,
       false, -100, 0.25},
      {"float32 strips, BigTIFF, halves rounded away from zero", SampleType::kFloat32, 0, 3,
       COMPRESSION_NONE, 0, true, false, -100, 0.5},
      {"float32 tiles, LZW, big-endian", SampleType::kFloat32, 32, 0, COMPRESSION_LZW, 0, false,
       true, 2000, 0.75},
      {"uint16 tiles, LZW", SampleType::kUInt16, 16, 0, COMPRESSION_LZW, PREDICTOR_HORIZONTAL,
       false, false, 0, 0},
      {"int32 strips, DEFLATE, big-endian BigTIFF", SampleType::kInt32, 0, 4,
       COMPRESSION_ADOBE_DEFLATE, 0, true, true, -100, 0},
      {"float64 strips, DEFLATE, above the int16 range clamped", SampleType::kFloat64, 0, 2,
       COMPRESSION_ADOBE_DEFLATE, 0, false, false, 32400, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGeoTiff f = Regional(c.sample, c.low, c.fraction);
    f.tile = c.tile;
    f.rows_per_strip = c.rows_per_strip;
    f.compression = c.compression;
    f.predictor = c.predictor;
    f.bigtiff = c.bigtiff;
    f.big_endian = c.big_endian;
    const std::string name = std::string("dem-") + std::to_string(&c - cases) + ".tif";
    const auto model = Load(f, name);
    ASSERT_NE(model, nullptr);
    const Extent& e = model->Info().extent;
    EXPECT_DOUBLE_EQ(e.west, 10);
    EXPECT_DOUBLE_EQ(e.east, 19.25);
    EXPECT_DOUBLE_EQ(e.north, 50);
    EXPECT_DOUBLE_EQ(e.south, 44.25);
    EXPECT_EQ(e.columns, 37);
    EXPECT_EQ(e.rows, 23);
    EXPECT_DOUBLE_EQ(e.cell_lon, 0.25);
    EXPECT_DOUBLE_EQ(e.cell_lat, 0.25);

    const TestExpectation expect = ExpectationOf(f);
    for (int64_t r = 0; r < f.rows; ++r) {
      for (int64_t col = 0; col < f.columns; ++col) {
        const double lat = 50 - 0.125 - 0.25 * static_cast<double>(r);
        const double lon = 10 + 0.125 + 0.25 * static_cast<double>(col);
        const auto h = model->GroundAt(lat, lon);
        ASSERT_TRUE(h.has_value()) << r << "," << col;
        EXPECT_NEAR(*h, std::max(0.0, expect.stored[static_cast<size_t>(r * f.columns + col)]),
                    1e-6)
            << r << "," << col;
      }
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(44.25 + 0.125, 50 - 0.125);
    std::uniform_real_distribution<double> lon(10 + 0.125, 19.25 - 0.125);
    for (int i = 0; i < 500; ++i) {
      const double la = lat(rng), lo = lon(rng);
      const auto h = model->GroundAt(la, lo);
      ASSERT_TRUE(h.has_value()) << la << "," << lo;
      EXPECT_NEAR(*h, expect.At(la, lo), 1e-6) << la << "," << lo;
    }
  }
}

TEST_F(TerrainTest, PixelIsPointPutsTheTiePointOnTheFirstSample) {
  // 30″ cells: half of one is 460 m, the error a misread raster type makes.
  TestGeoTiff f;
  f.columns = 8;
  f.rows = 6;
  f.values = TestRelief(f.columns, f.rows, 0);
  f.tie_lon = 10;
  f.tie_lat = 50;
  f.dlon = f.dlat = 1.0 / 120;
  TestGeoTiff points = f;
  points.pixel_is_point = true;
  const auto area_model = Load(f, "area.tif");
  const auto point_model = Load(points, "point.tif");
  ASSERT_NE(area_model, nullptr);
  ASSERT_NE(point_model, nullptr);
  const TestExpectation area = ExpectationOf(f), point = ExpectationOf(points);

  // The first sample's value: at the first cell's centre for areas, at the tie point for points.
  EXPECT_NEAR(*area_model->GroundAt(50 - 1.0 / 240, 10 + 1.0 / 240), area.stored[0], 1e-6);
  EXPECT_NEAR(*point_model->GroundAt(50, 10), point.stored[0], 1e-6);
  // Between the samples each follows its own centres, and the two differ.
  for (const auto& [lat, lon] : std::vector<Point>{{49.9823, 10.0171}, {49.9871, 10.0412}}) {
    const double a = area.At(lat, lon), p = point.At(lat, lon);
    EXPECT_GT(std::fabs(a - p), 1) << "a point where the shift shows";
    EXPECT_NEAR(*area_model->GroundAt(lat, lon), a, 1e-6);
    EXPECT_NEAR(*point_model->GroundAt(lat, lon), p, 1e-6);
  }
  EXPECT_DOUBLE_EQ(area_model->Info().extent.west, 10);
  EXPECT_DOUBLE_EQ(area_model->Info().extent.north, 50);
  EXPECT_DOUBLE_EQ(point_model->Info().extent.west, 10 - 1.0 / 240);
  EXPECT_DOUBLE_EQ(point_model->Info().extent.north, 50 + 1.0 / 240);
}

TEST_F(TerrainTest, NodataAmongTheFourSamplesGivesNone) {
  struct Case {
    const char* name;
    SampleType sample;
    std::optional<std::string> nodata;  // GDAL_NODATA
    double hole;                        // the value of sample (2, 3)
    bool is_nodata;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"int16, -9999", SampleType::kInt16, "-9999", -9999, true},
      {"int16, -32768 without a nodata value: the lowest elevation", SampleType::kInt16,
       std::nullopt, -32768, false},
      {"uint16, 65535", SampleType::kUInt16, "65535", 65535, true},
      {"int32, -2147483648", SampleType::kInt32, "-2147483648", -2147483648.0, true},
      {"float32, GDAL's lowest float", SampleType::kFloat32, "-3.4028234663852886e+38", -FLT_MAX,
       true},
      {"float32, the lowest float rounded in its text", SampleType::kFloat32, "-3.4028235e+38",
       -FLT_MAX, true},
      {"float32, -9999 with blanks around", SampleType::kFloat32, " -9999 ", -9999, true},
      {"float32, NaN without a nodata value", SampleType::kFloat32, std::nullopt, nan, true},
      {"float32, nan", SampleType::kFloat32, "nan", nan, true},
      {"float64, -99999", SampleType::kFloat64, "-99999", -99999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGeoTiff f;
    f.columns = 6;
    f.rows = 5;
    f.sample = c.sample;
    f.values = TestRelief(f.columns, f.rows, 10);
    f.values[2 * 6 + 3] = c.hole;
    f.nodata = c.nodata;
    f.tie_lon = 0;
    f.tie_lat = 5;  // centres at 0.5°..5.5°E, 4.5°..0.5°N
    const auto model = Load(f, std::string("dem-") + std::to_string(&c - cases) + ".tif");
    ASSERT_NE(model, nullptr);
    // The hole's centre is (2.5°N, 3.5°E); the four cells around it reach 1° further each way.
    for (const auto& [lat, lon] : std::vector<Point>{
             {2.5, 3.5}, {2.9, 3.9}, {2.1, 3.1}, {2.9, 3.1}, {2.1, 3.9}, {3.4, 2.6}, {1.6, 4.4}}) {
      const auto h = model->GroundAt(lat, lon);
      if (c.is_nodata) {
        EXPECT_FALSE(h.has_value()) << lat << "," << lon;
      } else {
        EXPECT_TRUE(h.has_value()) << lat << "," << lon;
      }
    }
    // A cell clear of the hole reads normally.
    const auto clear = model->GroundAt(4.2, 0.7);
    ASSERT_TRUE(clear.has_value());
    TestGeoTiff plain = f;
    plain.values[2 * 6 + 3] = 0;
    EXPECT_NEAR(*clear, ExpectationOf(plain).At(4.2, 0.7), 1e-6);
  }
}

TEST_F(TerrainTest, GlobalGridWrapsAcrossTheAntimeridian) {
  // 10° cells, from 180°W or from 0°: the same globe with its seam elsewhere.
  for (const double west : {-180.0, 0.0}) {
    SCOPED_TRACE(west);
    TestGeoTiff f;
    f.columns = 36;
    f.rows = 18;
    f.values = TestRelief(f.columns, f.rows, 0);
    f.tie_lon = west;
    f.tie_lat = 90;
    f.dlon = f.dlat = 10;
    const auto model = Load(f, "global-" + std::to_string(static_cast<int>(west)) + ".tif");
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->Info().extent.east - model->Info().extent.west, 360);
    const std::vector<double> s = TestStored(f.values);
    auto sample = [&](int64_t r, double centre_lon) {
      const double column = std::fmod(centre_lon - (west + 5) + 720, 360) / 10;
      return s[static_cast<size_t>(r * 36 + static_cast<int64_t>(std::lround(column)))];
    };
    // Halfway between the samples at 175°E and 175°W, on row 5 (its centre at 35°N).
    EXPECT_NEAR(*model->GroundAt(35, 180), (sample(5, 175) + sample(5, -175)) / 2, 1e-6);
    EXPECT_NEAR(*model->GroundAt(35, -180), (sample(5, 175) + sample(5, -175)) / 2, 1e-6);
    // A quarter of the way from 175°E eastwards.
    EXPECT_NEAR(*model->GroundAt(35, 177.5), 0.75 * sample(5, 175) + 0.25 * sample(5, -175), 1e-6);
    // Any longitude is taken modulo 360.
    for (const double lon : {-179.3, -3.7, 0.0, 44.4, 179.9}) {
      const auto h = model->GroundAt(21.3, lon);
      ASSERT_TRUE(h.has_value());
      for (const double turns : {1.0, -1.0, -2.0, 3.0, 1000.0}) {
        EXPECT_NEAR(*model->GroundAt(21.3, lon + 360 * turns), *h, 1e-6) << lon << " " << turns;
      }
    }
    // Beyond the outer rows' centres the outer rows alone, up to the poles; nothing beyond.
    EXPECT_NEAR(*model->GroundAt(90, 175), sample(0, 175), 1e-6);
    EXPECT_NEAR(*model->GroundAt(87.5, 180), (sample(0, 175) + sample(0, -175)) / 2, 1e-6);
    EXPECT_NEAR(*model->GroundAt(-90, 5), sample(17, 5), 1e-6);
    EXPECT_NEAR(*model->GroundAt(-86, 5), sample(17, 5), 1e-6);
    EXPECT_FALSE(model->GroundAt(90.001, 5).has_value());
    EXPECT_FALSE(model->GroundAt(-90.001, 5).has_value());
  }
}

TEST_F(TerrainTest, GridRegisteredGlobalGridWrapsOverItsRepeatedColumn) {
  // Samples on the meridians 180°W to 180°E inclusive, the last column repeating the first, and
  // on the poles themselves: what grid-registered global files hold.
  TestGeoTiff f;
  f.columns = 37;
  f.rows = 19;
  f.values = TestRelief(f.columns, f.rows, 0);
  for (int64_t r = 0; r < f.rows; ++r) f.values[r * 37 + 36] = f.values[r * 37];
  f.pixel_is_point = true;
  f.tie_lon = -180;
  f.tie_lat = 90;
  f.dlon = f.dlat = 10;
  const auto model = Load(f);
  ASSERT_NE(model, nullptr);
  const std::vector<double> s = TestStored(f.values);
  EXPECT_NEAR(*model->GroundAt(90, -180), s[0], 1e-6);
  EXPECT_NEAR(*model->GroundAt(90, 180), s[0], 1e-6);
  EXPECT_NEAR(*model->GroundAt(-90, 10), s[18 * 37 + 19], 1e-6);
  // Between 170°E and 180° the samples of columns 35 and 0 (the same as 36).
  EXPECT_NEAR(*model->GroundAt(40, 175), (s[5 * 37 + 35] + s[5 * 37]) / 2, 1e-6);
  EXPECT_NEAR(*model->GroundAt(40, -175), (s[5 * 37] + s[5 * 37 + 1]) / 2, 1e-6);
}

TEST_F(TerrainTest, RegionalGridAcrossTheAntimeridian) {
  // 170°E to 170°W (190°E) in 1° cells, its tie point's longitude written three ways.
  for (const double tie_lon : {170.0, -190.0, 530.0}) {
    SCOPED_TRACE(tie_lon);
    TestGeoTiff f;
    f.columns = 20;
    f.rows = 10;
    f.values = TestRelief(f.columns, f.rows, 0);
    f.tie_lon = tie_lon;
    f.tie_lat = 10;
    const auto model = Load(f, "pacific-" + std::to_string(static_cast<int>(tie_lon)) + ".tif");
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->Info().extent.west, 170);
    EXPECT_DOUBLE_EQ(model->Info().extent.east, 190);
    TestExpectation expect = ExpectationOf(f);
    expect.first_lon = 170.5;  // the test's frame: longitudes east of 170 counted on past 180
    for (const double lon : {171.2, 179.5, 179.9, 180.0, 180.4, 185.25, 189.1}) {
      const double asked = lon > 180 ? lon - 360 : lon;
      EXPECT_NEAR(*model->GroundAt(6.3, asked), expect.At(6.3, lon), 1e-6) << asked;
    }
    // Between an edge and the outer column's centre, that column alone.
    const double row3 = expect.stored[3 * 20], row3_east = expect.stored[3 * 20 + 19];
    EXPECT_NEAR(*model->GroundAt(6.5, 170.2), std::max(0.0, row3), 1e-6);
    EXPECT_NEAR(*model->GroundAt(6.5, -170.2), std::max(0.0, row3_east), 1e-6);
    for (const double lon : {169.9, -169.9, 0.0, 90.0, -90.0}) {
      EXPECT_FALSE(model->GroundAt(5, lon).has_value()) << lon;
    }
    EXPECT_FALSE(model->GroundAt(10.01, 175).has_value());
    EXPECT_FALSE(model->GroundAt(-0.01, 175).has_value());
  }
}

TEST_F(TerrainTest, NeverReadsOutsideTheGridWhateverItIsAsked) {
  // A 3 x 2 regional grid and a 4 x 2 global one: the smallest, where an index one off is
  // outside the samples at once (AddressSanitizer builds catch the read).
  TestGeoTiff regional;
  regional.columns = 3;
  regional.rows = 2;
  regional.values = {10, 20, 30, 40, 50, 60};
  regional.tie_lon = 178;
  regional.tie_lat = -88;
  TestGeoTiff global;
  global.columns = 4;
  global.rows = 2;
  global.values = {1, 2, 3, 4, 5, 6, 7, 8};
  global.tie_lon = -180;
  global.tie_lat = 90;
  global.dlon = global.dlat = 90;
  const auto small = Load(regional, "regional.tif");
  const auto globe = Load(global, "global.tif");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(globe, nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> special = {nan,  inf, -inf, DBL_MAX, -DBL_MAX,  1e300, -1e300, DBL_MIN,
                                       -0.0, 0,   90,   -90,     180,       -180,  360,    -360,
                                       178,  181, -89,  -90.5,   89.999999, 1e17,  -1e17,  540};
  std::vector<Point> points;
  for (double a : special) {
    for (double b : special) points.emplace_back(a, b);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> lat(-200, 200), lon(-1e7, 1e7), near(-3, 3);
  for (int i = 0; i < 20000; ++i) {
    points.emplace_back(lat(rng), lon(rng));
    points.emplace_back(-89 + near(rng), 179.5 + near(rng));
  }
  for (const auto& [la, lo] : points) {
    for (const Model* m : {small.get(), globe.get()}) {
      const auto h = m->GroundAt(la, lo);
      if (!std::isfinite(la) || !std::isfinite(lo)) {
        EXPECT_FALSE(h.has_value()) << la << "," << lo;
      }
      if (h) {
        EXPECT_TRUE(*h >= 0 && *h <= 60) << la << "," << lo << " gave " << *h;
      }
    }
  }
  // Finite longitudes of any size still find the globe's ground.
  EXPECT_TRUE(globe->GroundAt(10, 1e300).has_value());
  EXPECT_TRUE(globe->GroundAt(10, -DBL_MAX).has_value());
}

// What operators usually make their files with: Debian's gdal_translate from an ASCII grid.
TEST_F(TerrainTest, ReadsWhatGdalTranslateWrites) {
  const std::string gdal = "/usr/bin/gdal_translate";
  if (access(gdal.c_str(), X_OK) != 0) GTEST_SKIP() << gdal << " is not installed";
  // 7 x 5 cells of 0.5° from 10°E 40°N (the lower left corner), one of them nodata.
  const std::string asc = tmp_.path() + "/dem.asc";
  std::vector<double> values = TestRelief(7, 5, -50);
  values[1 * 7 + 4] = -9999;
  {
    std::ofstream out(asc);
    out << "ncols 7\nnrows 5\nxllcorner 10\nyllcorner 40\ncellsize 0.5\nNODATA_value -9999\n";
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 7; ++c) out << values[r * 7 + c] << (c == 6 ? "\n" : " ");
    }
  }
  TestGeoTiff layout;  // the same samples as the test reads them
  layout.columns = 7;
  layout.tie_lon = 10;
  layout.tie_lat = 42.5;
  layout.dlon = layout.dlat = 0.5;
  layout.values = values;
  const TestExpectation expect = ExpectationOf(layout);
  const std::vector<std::vector<std::string>> option_sets = {
      {"-co", "COMPRESS=DEFLATE", "-co", "TILED=YES"},
      {"-ot", "Float32", "-co", "COMPRESS=LZW", "-co", "PREDICTOR=3"},
      {"-ot", "Int16", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16", "-co",
       "COMPRESS=DEFLATE", "-co", "PREDICTOR=2"},
      {"-co", "BIGTIFF=YES"},
  };
  for (size_t i = 0; i < option_sets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string tif = tmp_.path() + "/gdal-" + std::to_string(i) + ".tif";
    support::ProcessOptions options;
    options.path = gdal;
    options.args = {"-q", "-of", "GTiff", "-a_srs", "EPSG:4326"};
    options.args.insert(options.args.end(), option_sets[i].begin(), option_sets[i].end());
    options.args.insert(options.args.end(), {asc, tif});
    auto process = support::Process::Start(options);
    ASSERT_TRUE(process.ok()) << process.error().Text();
    const auto status = (*process)->WaitExit(std::chrono::seconds(60));
    ASSERT_EQ(status, support::ExitStatus::Exited(0)) << (*process)->Transcript();

    const auto model = LoadFile(tif);
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->Info().extent.west, 10);
    EXPECT_DOUBLE_EQ(model->Info().extent.north, 42.5);
    EXPECT_DOUBLE_EQ(model->Info().extent.south, 40);
    EXPECT_NEAR(*model->GroundAt(42.25, 10.25), std::max(0.0, values[0]), 1e-6);
    EXPECT_NEAR(*model->GroundAt(40.25, 13.25), std::max(0.0, values[4 * 7 + 6]), 1e-6);
    EXPECT_NEAR(*model->GroundAt(41.1, 11.3), expect.At(41.1, 11.3), 1e-6);
    EXPECT_FALSE(model->GroundAt(41.75, 14.25).has_value()) << "the nodata cell";
  }
}

}  // namespace
}  // namespace velmora::terrain
