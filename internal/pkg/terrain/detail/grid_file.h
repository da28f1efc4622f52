#pragma once
// The prepared grid file: what a GeoTIFF becomes once, so that a lookup reads int16 samples at
// offsets computed from the header instead of decoding the TIFF's strips or tiles.
//
// Layout (little-endian, the header padded to a 4096-byte page):
//
//   offset  bytes  field
//        0      8  magic "VLMTERRN"
//        8      4  format version (kGridVersion)
//       12      2  the nodata marker (kNoData, -32768)
//       14      2  bytes per sample (2)
//       16      8  columns
//       24      8  rows
//       32      8  longitude of the first sample's centre (double, degrees, in [-180, 180))
//       40      8  latitude of the first sample's centre (double, degrees; the northernmost row)
//       48      8  longitude spacing (double, degrees, > 0)
//       56      8  latitude spacing (double, degrees, > 0; rows run southwards)
//       64      8  columns in one turn of the globe when the grid wraps around it, else 0
//       72      8  the source's length in bytes
//       80      8  the source's modification time, nanoseconds since the epoch
//       88      8  offset of the first sample (the header's padded length)
//       96      4  length of the source's canonical path
//      100     28  zero
//      128      n  the source's canonical path
//   offset         rows x columns int16 samples, row-major, north first, metres; kNoData marks
//                  a point without data
//
// Every function is pure (no I/O) and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/pkg/terrain/detail/geotiff_reader.h"
#include "pkg/core/result.h"

namespace velmora::terrain::detail {

inline constexpr uint32_t kGridVersion = 1;

// The file a grid was prepared from: a grid is reused while all three stay the same.
struct SourceIdentity {
  std::string path;  // canonical (realpath)
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const SourceIdentity&) const = default;
};

// Where the samples lie. Checked by DecodeHeader so that a lookup's indices, computed from it,
// always stay inside the samples.
struct GridGeometry {
  int64_t columns = 0, rows = 0;
  double lon0 = 0, lat0 = 0, dlon = 0, dlat = 0;
  int64_t wrap_columns = 0;
};

struct GridHeader {
  GridGeometry geometry;
  SourceIdentity source;
  int64_t samples_offset = 0;
};

// "terrain-<16 hex digits>.grid", the digits a 64-bit FNV-1a hash of the source's canonical path,
// length and modification time: a changed file gets a grid of its own, never an older one.
std::string GridFileName(const SourceIdentity& source);

// The geometry of a raster's grid: the first longitude brought into [-180, 180), and a grid whose
// columns span the globe marked to wrap around it, its spacing then taken as exactly 360° over
// the columns of one turn (a file's spacing is often rounded in its tag: 0.00833333 for 30″). A
// grid that repeats its first column at the end (grid-registered, -180 to 180 inclusive) wraps
// too; the repeated column is not read.
GridGeometry GeometryOf(const Raster& raster);

// The header of a grid of geometry and source, padded to SamplesOffset(source) bytes.
std::string EncodeHeader(const GridGeometry& geometry, const SourceIdentity& source);
int64_t SamplesOffset(const SourceIdentity& source);
int64_t GridBytes(const GridGeometry& geometry, const SourceIdentity& source);

// The header of the size bytes at data, checked against the format this build writes and the
// file's length. Fails with why the file cannot be used: "not a prepared terrain grid", "format
// version 7 (this build reads 1)", "1000 bytes long, its header asks for 2048", ...
core::Result<GridHeader> DecodeHeader(const unsigned char* data, size_t size);

// The source path recorded in a grid file's first size bytes (its header, at least), whatever
// its version; nullopt when they are not a grid's.
std::optional<std::string> SourcePathOf(const unsigned char* data, size_t size);

}  // namespace velmora::terrain::detail
