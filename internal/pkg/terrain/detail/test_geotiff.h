#pragma once
// For the package's tests only: small elevation GeoTIFFs written through libtiff and libgeotiff,
// the way publishers' files are laid out (strips or tiles, compressed or not, classic or BigTIFF,
// either byte order, nodata, pixels as areas or points), plus what the reader must refuse (other
// coordinate systems, rotated grids, a directory ahead of data that a cut copy then lacks).
//
// Header-only so that the library itself carries no TIFF writer. Not thread-safe; one writer per
// file.

#include <geotiff/geokeys.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/terrain/detail/geotiff_reader.h"

namespace velmora::terrain::detail {

struct TestGeoTiff {
  int64_t columns = 0, rows = 0;
  std::vector<double> values;  // row-major, the northern row first; converted to the sample type
  SampleType sample = SampleType::kInt16;
  // Tiles of tile x tile samples when tile > 0, else strips of rows_per_strip rows.
  int tile = 0;
  int rows_per_strip = 1;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;  // 0: no predictor tag
  bool bigtiff = false;
  bool big_endian = false;
  // The directory ahead of the samples (as GDAL writes it), so that a copy cut short still has
  // its tags and fails on the samples it lacks.
  bool directory_first = false;
  // Pixel (0, 0)'s tie point: its north-western corner for areas, the sample itself for points.
  double tie_lon = 0, tie_lat = 0;
  double dlon = 1, dlat = 1;
  bool pixel_is_point = false;
  std::optional<std::string> nodata;  // GDAL_NODATA's text
  // Replaces the tie point and scale when set.
  std::optional<std::vector<double>> transformation;
  // Writes the coordinate system's keys; the default is EPSG:4326. GTRasterTypeGeoKey is written
  // before it is called.
  std::function<void(GTIF*)> keys = [](GTIF* gtif) {
    GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
    GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, GCS_WGS_84);
  };
  bool write_keys = true;  // false: a plain TIFF with no GeoTIFF keys at all
  // When > 0: that many 8-bit unsigned samples per pixel instead of sample (what an image, not an
  // elevation file, holds), every one of them the pixel's value.
  uint16_t byte_samples = 0;
};

namespace test_geotiff_detail {

inline void Store(SampleType type, uint16_t byte_samples, double v, unsigned char* out) {
  if (byte_samples > 0) {
    std::memset(out, static_cast<unsigned char>(v), byte_samples);
    return;
  }
  auto put = [out](auto x) { std::memcpy(out, &x, sizeof x); };
  switch (type) {
    case SampleType::kInt16:
      return put(static_cast<int16_t>(v));
    case SampleType::kUInt16:
      return put(static_cast<uint16_t>(v));
    case SampleType::kInt32:
      return put(static_cast<int32_t>(v));
    case SampleType::kFloat32:
      return put(static_cast<float>(v));
    case SampleType::kFloat64:
      return put(v);
  }
}

}  // namespace test_geotiff_detail

// Writes f to path; false when libtiff failed.
inline bool WriteTestGeoTiff(const std::string& path, const TestGeoTiff& f) {
  namespace d = test_geotiff_detail;
  InitializeTiff();
  std::string mode = "w";
  mode += f.bigtiff ? "8" : "";
  mode += f.big_endian ? "b" : "l";
  TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
  if (tif == nullptr) return false;
  const int64_t per_pixel = f.byte_samples > 0 ? f.byte_samples : 1;
  const int64_t sample_bytes = f.byte_samples > 0 ? 1 : SampleBytes(f.sample);
  const int64_t bytes = sample_bytes * per_pixel;  // per pixel
  const bool is_float = f.sample == SampleType::kFloat32 || f.sample == SampleType::kFloat64;
  const bool is_signed = f.sample == SampleType::kInt16 || f.sample == SampleType::kInt32;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(f.columns));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(f.rows));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(sample_bytes * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(per_pixel));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               is_float && f.byte_samples == 0    ? SAMPLEFORMAT_IEEEFP
               : is_signed && f.byte_samples == 0 ? SAMPLEFORMAT_INT
                                                  : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  if (f.predictor != 0) TIFFSetField(tif, TIFFTAG_PREDICTOR, f.predictor);
  if (f.tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(f.tile));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(f.tile));
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(f.rows_per_strip));
  }
  if (f.transformation) {
    TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, f.transformation->data());
  } else {
    const double scale[3] = {f.dlon, f.dlat, 0};
    const double tie[6] = {0, 0, 0, f.tie_lon, f.tie_lat, 0};
    TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  }
  if (f.nodata) TIFFSetField(tif, TIFFTAG_GDAL_NODATA, f.nodata->c_str());
  if (f.write_keys) {
    GTIF* gtif = GTIFNew(tif);
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1,
               f.pixel_is_point ? RasterPixelIsPoint : RasterPixelIsArea);
    f.keys(gtif);
    GTIFWriteKeys(gtif);
    GTIFFree(gtif);
  }
  if (f.directory_first) {
    // The directory goes out first; the arrays of the strips' offsets follow it, rewritten in
    // place as the strips are written.
    TIFFDeferStrileArrayWriting(tif);
    TIFFWriteCheck(tif, f.tile > 0, "test");
    TIFFWriteDirectory(tif);
    TIFFSetDirectory(tif, 0);
    TIFFForceStrileArrayWriting(tif);
  }
  bool ok = true;
  if (f.tile > 0) {
    std::vector<unsigned char> tile(static_cast<size_t>(int64_t{f.tile} * f.tile * bytes));
    for (int64_t y = 0; y < f.rows; y += f.tile) {
      for (int64_t x = 0; x < f.columns; x += f.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        for (int64_t r = 0; r < f.tile && y + r < f.rows; ++r) {
          for (int64_t c = 0; c < f.tile && x + c < f.columns; ++c) {
            d::Store(f.sample, f.byte_samples,
                     f.values[static_cast<size_t>((y + r) * f.columns + x + c)],
                     tile.data() + (r * f.tile + c) * bytes);
          }
        }
        const uint32_t index =
            TIFFComputeTile(tif, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
        ok = ok &&
             TIFFWriteEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
      }
    }
  } else {
    for (int64_t y = 0, strip = 0; y < f.rows; y += f.rows_per_strip, ++strip) {
      const int64_t n = std::min<int64_t>(f.rows_per_strip, f.rows - y) * f.columns;
      std::vector<unsigned char> data(static_cast<size_t>(n * bytes));
      for (int64_t i = 0; i < n; ++i) {
        d::Store(f.sample, f.byte_samples, f.values[static_cast<size_t>(y * f.columns + i)],
                 data.data() + i * bytes);
      }
      ok = ok && TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(strip), data.data(),
                                       static_cast<tmsize_t>(data.size())) >= 0;
    }
  }
  TIFFClose(tif);
  return ok;
}

// Elevations without a pattern that a shifted or swapped index could reproduce: integers from
// low - 0 to low + 612, negative ones among them when low is.
inline std::vector<double> TestRelief(int64_t columns, int64_t rows, double low = -100) {
  std::vector<double> v(static_cast<size_t>(columns * rows));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) {
      v[static_cast<size_t>(r * columns + c)] =
          low + static_cast<double>((r * 7919 + c * 104729) % 613);
    }
  }
  return v;
}

// The test's own reading of a grid of samples whose centres it placed: the bilinear value at a
// point strictly between the outer centres, from the samples as stored (whole metres, halves
// away from zero), with the sea's floor raised to its surface.
struct TestExpectation {
  std::vector<double> stored;  // row-major, north first
  int64_t columns = 0;
  double first_lon = 0, first_lat = 0;  // the first sample's centre
  double dlon = 1, dlat = 1;

  double At(double lat, double lon) const {
    const double x = (lon - first_lon) / dlon;
    const double y = (first_lat - lat) / dlat;
    const auto c = static_cast<int64_t>(std::floor(x));
    const auto r = static_cast<int64_t>(std::floor(y));
    const double wx = x - static_cast<double>(c), wy = y - static_cast<double>(r);
    auto s = [&](int64_t rr, int64_t cc) { return stored[static_cast<size_t>(rr * columns + cc)]; };
    const double h = (1 - wy) * ((1 - wx) * s(r, c) + wx * s(r, c + 1)) +
                     wy * ((1 - wx) * s(r + 1, c) + wx * s(r + 1, c + 1));
    return std::max(h, 0.0);
  }
};

inline std::vector<double> TestStored(const std::vector<double>& values) {
  std::vector<double> out;
  for (double v : values) out.push_back(std::clamp(std::round(v), -32767.0, 32767.0));
  return out;
}

}  // namespace velmora::terrain::detail
