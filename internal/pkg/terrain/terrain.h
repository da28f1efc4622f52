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
  double west = 0, east = 0, south = 0, north = 0;  // degrees, edges of the covered area
  double cell_lon = 0, cell_lat = 0;                // degrees between grid points
  int64_t columns = 0, rows = 0;
};

struct LoadInfo {
  std::string source;         // the GeoTIFF's path as given
  std::string prepared;       // the prepared grid's path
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
  // prepared from the same file (path, size and modification time) is there already; progress
  // of a preparation goes to log as Info entries. Fails, with nothing prepared left behind, when
  // source is not a readable GeoTIFF in geographic WGS84 coordinates or is truncated; the error
  // says which.
  static core::Result<std::unique_ptr<Model>> Load(const std::string& source,
                                                   const std::string& dir,
                                                   const logger::Logger& log);

  // The ground's elevation in metres above sea level at a point (latitude in [-90, 90],
  // longitude of any value), bilinear between the grid's points; below 0 m it is 0 m (a balloon
  // comes down on the water). nullopt where the file has no data: a nodata value among the
  // points used, or outside the file's extent.
  virtual std::optional<double> GroundAt(double lat, double lon) const = 0;

  virtual const LoadInfo& Info() const = 0;

 protected:
  Model() = default;
};

}  // namespace velmora::terrain
