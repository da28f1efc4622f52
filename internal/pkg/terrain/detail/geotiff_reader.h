#pragma once
// GeoTiffReader: an elevation GeoTIFF opened with libtiff and libgeotiff, its georeferencing
// checked (WGS84 longitude/latitude, north up, neither rotated nor sheared) and its samples
// handed out as whole metres (int16), one band of rows at a time, so that a file of any size is
// read in memory proportional to its width.
//
// libtiff and libgeotiff print their warnings and errors on standard error unless told otherwise,
// and the process writes nothing there but JSON lines: every file is opened here with handlers of
// its own that keep the messages for the error returned, and InitializeTiff silences the
// process-wide handlers, which some library paths still use.
//
// Errors name the problem without the file's path, which the caller adds: "not a TIFF file", "no
// GeoTIFF keys", "projected coordinate system (EPSG:32633) is not supported: the file must be in
// WGS84 longitude/latitude", "truncated: cannot read tile 3 of 12 (...)", ...
//
// A reader is used by one thread at a time; readers of the same or other files are independent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::terrain::detail {

// The stored grids' marker for "no data"; prepared values clamp to [-32767, 32767] around it.
inline constexpr int16_t kNoData = -32768;

// Registers the GeoTIFF tags and GDAL's nodata tag with libtiff and silences libtiff's
// process-wide error and warning handlers. Idempotent and safe from any thread; the reader calls
// it, and so does anything else in the process that writes or reads TIFF files with libtiff (the
// package's tests), so that GDAL_NODATA can be written and nothing is printed.
void InitializeTiff();

enum class SampleType { kInt16, kUInt16, kInt32, kFloat32, kFloat64 };
// The bytes one sample of type takes in the file.
int64_t SampleBytes(SampleType type);

// What a file holds, as its tags and keys say.
struct Raster {
  int64_t columns = 0, rows = 0;
  // The centre of the first (north-western) sample and the distances between samples' centres,
  // degrees; both distances are positive, rows run southwards. For a file of pixels as areas
  // the tie point is the first cell's corner, half a cell away from this centre.
  double lon0 = 0, lat0 = 0, dlon = 0, dlat = 0;
  bool pixel_is_point = false;
  SampleType sample = SampleType::kInt16;
  std::optional<double> nodata;  // GDAL_NODATA; NaN samples of a float file are nodata anyway
  bool tiled = false;
  int64_t blocks = 0;  // strips or tiles
};

class GeoTiffReader {
 public:
  // Reads the tags and keys of the first image of the file open on fd (borrowed: it must stay open
  // while the reader lives; the reader reads it with pread and never moves its offset or closes
  // it), whose length is size. Fails when it is not a TIFF, not in WGS84 longitude/latitude, of
  // a sample format or layout that is not read, or when a strip or tile lies beyond the file's
  // end ("truncated: ...").
  static core::Result<std::unique_ptr<GeoTiffReader>> Open(int fd, int64_t size);
  ~GeoTiffReader();
  GeoTiffReader(const GeoTiffReader&) = delete;
  GeoTiffReader& operator=(const GeoTiffReader&) = delete;

  const Raster& raster() const { return raster_; }

  // Receives rows [first_row, first_row + rows) of the grid, row-major, columns() samples each,
  // north first; the samples are valid during the call only. An error stops the conversion and is
  // returned by Convert.
  using Sink = std::function<core::Error(int64_t first_row, int64_t rows, const int16_t* samples)>;

  // Decodes the whole image once, top to bottom, rounding every sample to whole metres (halves
  // away from zero), clamping to [-32767, 32767] and marking nodata samples kNoData, and hands it
  // to sink in bands of consecutive rows (a row of tiles, or a few MB of strips). Fails with
  // "cannot read strip 12 of 40: <libtiff's message>" (or tile) on data that does not decode.
  core::Error Convert(const Sink& sink);

  struct Handle;  // the open TIFF and what its handlers collected

 private:
  GeoTiffReader(std::unique_ptr<Handle> handle, Raster raster);

  core::Error ConvertTiles(const Sink& sink);
  core::Error ConvertStrips(const Sink& sink);

  std::unique_ptr<Handle> handle_;
  Raster raster_;
};

}  // namespace velmora::terrain::detail
