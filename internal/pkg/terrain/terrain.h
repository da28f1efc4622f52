#pragma once
// The terrain model: the ground's elevation from an operator's GeoTIFF elevation file (ETOPO,
// GMTED, SRTM, Copernicus DEM, or anything gdal_translate writes), read once with libtiff and
// libgeotiff and prepared into a grid file that is mapped read-only, so that a lookup costs a few
// loads and the process's own memory stays small (pages come in as flights touch them).
//
// A `Model` is immutable once loaded; GroundAt may run on any number of threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/result.h"
#include "pkg/logger/logger.h"

namespace velmora::terrain {

// What a loaded model covers, for the start's log entry and the README.
struct Extent {
  // Degrees, the edges of the covered area: half a spacing beyond the outer samples' centres.
  // The first column's centre lies in [-180, 180), west half a cell west of it; east is west
  // plus the covered width, so it exceeds 180 for a grid that crosses the antimeridian (170 to
  // 190 for 170°E to 170°W), and a grid around the whole globe has east - west = 360.
  double west = 0, east = 0, south = 0, north = 0;
  double cell_lon = 0, cell_lat = 0;  // degrees between grid points
  int64_t columns = 0, rows = 0;
};

struct LoadInfo {
  std::string source;          // the GeoTIFF's path as given
  std::string prepared;        // the prepared grid's path: <dir>/terrain-<16 hex digits>.grid
  int64_t prepared_bytes = 0;  // its length
  bool prepared_now = false;   // prepared by this load (false: an earlier one was reused)
  Extent extent;
};

class Model {
 public:
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  virtual ~Model() = default;

  // Loads the GeoTIFF at source, preparing its grid in dir (which must exist) unless a grid
  // prepared from the same file (canonical path, size and modification time) is there already;
  // progress of a preparation goes to log as Info entries ("preparing terrain model", "preparing
  // terrain model: progress" at most every 5 s, "terrain model prepared"). A grid there that
  // cannot be used (cut short, damaged, of another format version) is logged and prepared again;
  // grids prepared from earlier versions of the same file are removed. When another process or
  // thread is preparing the same grid, Load waits for it and then uses its grid.
  //
  // Fails, with nothing prepared left behind, when source is not a readable GeoTIFF in geographic
  // WGS84 coordinates or is truncated; the error says which: "open terrain file <source>:
  // <reason>" (missing, permissions), "read terrain file <source>: <problem>" (the file's
  // content: "not a TIFF file", "the file is empty", "no GeoTIFF keys", "projected coordinate
  // system (EPSG:32633) is not supported: the file must be in WGS84 longitude/latitude",
  // "truncated: cannot read strip 12 of 40 (...)", "unsupported sample format: ...", ...), or
  // "prepare terrain grid <grid>: <reason>" (the data directory: missing, full, not writable).
  // libtiff's and libgeotiff's own messages end up in these texts, never on standard error.
  static core::Result<std::unique_ptr<Model>> Load(const std::string& source,
                                                   const std::string& dir,
                                                   const logger::Logger& log);

  // The ground's elevation in metres above sea level at a point (latitude in [-90, 90],
  // longitude of any value, taken modulo 360), bilinear between the grid's points; below 0 m it
  // is 0 m (a balloon comes down on the water, and land below sea level reads as 0 m too).
  // nullopt where the file has no data: a nodata value among the four points used, outside the
  // file's extent, or for a latitude or longitude that is not finite. Between the outer samples'
  // centres and the extent's edges (towards the poles, a regional grid's borders) the outer row
  // or column is used alone. A grid whose columns span 360° wraps around the antimeridian. Never
  // reads outside the grid, whatever it is given.
  virtual std::optional<double> GroundAt(double lat, double lon) const = 0;

  virtual const LoadInfo& Info() const = 0;

 protected:
  Model() = default;
};

}  // namespace velmora::terrain
