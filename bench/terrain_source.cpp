/*
 * Builds a synthetic elevation raster in memory, one tile at a time, and writes it as a
 * georeferenced TIFF. Tags and geographic keys are set first, then each height is summed from a
 * latitude wave, a longitude wave and a small repeating noise table. Only one tile of samples is
 * held at a time, whatever the grid's size. An error ends the process through Fail, so the caller
 * gets control back only after the rename.
 */
#include "bench/terrain_source.h"

#include <geotiff/geokeys.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace velmora::bench {
namespace {

constexpr uint32_t kTile = 512;

[[noreturn]] void Fail(const std::string& path) {
  std::fprintf(stderr, "cannot write the terrain file %s\n", path.c_str());
  std::exit(1);
}

}  // namespace

void WriteGlobalTerrain(const std::string& path, int cells_per_degree) {
  const auto columns = static_cast<uint32_t>(360 * cells_per_degree);
  const auto rows = static_cast<uint32_t>(180 * cells_per_degree);
  const std::string part = path + ".part";
  // Mode "w" truncates a .part left by an earlier failed run. XTIFFOpen also registers the GeoTIFF
  // tags set below.
  TIFF* tif = XTIFFOpen(part.c_str(), "w");
  if (tif == nullptr) Fail(part);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, columns);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{16});
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Has to come before the predictor and the ZIP level: libtiff knows those tags only once the
  // codec is chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);  // generated once; a faster level saves minutes
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
  const double cell = 1.0 / cells_per_degree;
  const double scale[3] = {cell, cell, 0};
  // Ties raster corner (0, 0) to 180°W, 90°N; sample centres therefore lie half a cell inside,
  // hence the + 0.5 below.
  const double tie[6] = {0, 0, 0, -180, 90, 0};
  TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  GTIF* gtif = GTIFNew(tif);
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
  GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
  GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, GCS_WGS_84);
  GTIFWriteKeys(gtif);
  GTIFFree(gtif);

  constexpr double kRad = std::numbers::pi / 180;
  // Heights are separable, so the sines run once per row and column: 64,800 times at 120 cells per
  // degree, not 933 million.
  std::vector<float> by_row(rows), by_column(columns);
  for (uint32_t r = 0; r < rows; ++r) {
    const double lat = (90 - (r + 0.5) * cell) * kRad;
    by_row[r] = static_cast<float>(1800 * std::sin(3 * lat) + 600 * std::cos(11 * lat) - 900);
  }
  for (uint32_t c = 0; c < columns; ++c) {
    const double lon = (-180 + (c + 0.5) * cell) * kRad;
    // Whole numbers of waves around the globe make the heights meet at ±180°.
    by_column[c] = static_cast<float>(1500 * std::sin(2 * lon) + 500 * std::sin(17 * lon));
  }
  // The size must stay a power of two, since & 4095 wraps the index.
  std::vector<int16_t> noise(4096);
  std::mt19937 rng(5);
  for (int16_t& n : noise) n = static_cast<int16_t>(rng() % 120);
  std::vector<int16_t> tile(kTile * kTile);
  bool ok = true;
  for (uint32_t y = 0; y < rows && ok; y += kTile) {
    for (uint32_t x = 0; x < columns && ok; x += kTile) {
      for (uint32_t r = 0; r < kTile; ++r) {
        for (uint32_t c = 0; c < kTile; ++c) {
          const uint32_t row = y + r, column = x + c;
          // Edge tiles are still written whole, padded with zeros: 43200 columns take 85 tiles,
          // the last with 192 real columns. Sums stay between -5300 and 3619, within int16.
          tile[r * kTile + c] = row < rows && column < columns
                                    ? static_cast<int16_t>(by_row[row] + by_column[column] +
                                                           noise[(row * 131 + column * 31) & 4095])
                                    : int16_t{0};
        }
      }
      ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.data(),
                                static_cast<tmsize_t>(tile.size() * 2)) >= 0;
    }
  }
  XTIFFClose(tif);
  // After a failed tile the rename is skipped, leaving path untouched.
  if (!ok || std::rename(part.c_str(), path.c_str()) != 0) Fail(path);
}

}  // namespace velmora::bench
