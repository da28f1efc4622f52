#pragma once
// A dataset: one mapped cube together with the forecast cycle it belongs to, and the wind read
// from it at a point and time.
//
// A dataset is immutable once built, apart from a table of atomics that remembers which grids
// hold data (decided the first time a read needs a grid, so that adopting a cube reads nothing).
// Any number of threads may call WindAt() at once without locking. Close() is for shutdown only.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/heights.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib {

// The answer of a read outside the grid's domain: status 400, "requested point is out of bounds".
extern const core::Error ErrPointOutOfBounds;

// East-west (u) and north-south (v) wind in metres per second.
struct Wind {
  double u = 0;
  double v = 0;
};

class dataset {
 public:
  // Takes the cube of the forecast cycle run (an instant on a whole second), and its heights file
  // when it has one (an empty Heights when not; one of another horizon than the cube's is not
  // used).
  dataset(cube c, core::TimePoint run);
  dataset(cube c, Heights heights, core::TimePoint run);
  dataset(const dataset&) = delete;
  dataset& operator=(const dataset&) = delete;

  // The forecast cycle of the cube.
  core::TimePoint Run() const { return core::TimePoint(std::chrono::seconds(runUTC_)); }
  // How far the cube reaches past its cycle.
  Horizon horizon() const { return cube_.horizon(); }
  // Whether the dataset holds its cycle's heights file.
  bool HasHeights() const { return heights_.Ground() != nullptr; }

  // The wind at latitude and longitude in degrees (longitudes of any value, taken modulo 360),
  // altitude in metres above sea level, at time t: linear in time between the two steps around t,
  // linear in the logarithm of pressure between the two levels around the altitude's pressure
  // (clamped to 1000 and 2 hPa, so that any altitude below the lowest level reads that level and
  // any above the highest reads the highest; levels without data are passed over), bilinear on
  // the grid. Both components are always finite numbers.
  // Errors: ErrPointOutOfBounds for a non-finite coordinate or a latitude outside [-90, 90];
  // errcodes::ErrTimeOutOfBounds for a time before the cycle or more than the horizon's hours
  // (48 by default) after it;
  // errcodes::ErrDataProcessing when the cube holds values that are not finite numbers there, or
  // when a step the time needs has no level of data at all (its forecast file held no winds).
  core::Result<Wind> WindAt(double lat, double lon, double alt, core::TimePoint t) const;

  // With the heights file: the air density in kg/m³ at a point and time. Between the two levels
  // around the altitude's geopotential height, pressure falls exponentially through the layer,
  // whose temperature is its mean from its thickness (the hypsometric equation); outside the
  // levels, pressure and temperature change from the nearest level as the standard atmosphere's
  // do. Linear in time between steps. Errors as WindAt's, and ErrDataProcessing without a
  // heights file or a step without any level's height.
  core::Result<double> DensityAt(double lat, double lon, double alt, core::TimePoint t) const;

  // With the heights file: the model's ground at a point, in geometric metres above sea level,
  // bilinear on the grid; nullopt without one (or for a point off the globe).
  std::optional<double> GroundAt(double lat, double lon) const;

  // Makes every later read see zeros and closes the cube's file, without ever unmapping an
  // address a concurrent reader might still use. Returns the close's error.
  core::Error Close();

 private:
  // The grids a read may use: the cube's winds, then, when there is a heights file, its levels'
  // heights, its 10 m winds and its ground. The table has room for the longest horizon whatever
  // the cube's, so that a grid's index is a constant expression (reads look grids up in loops).
  static constexpr int kSteps = static_cast<int>(Horizon::kLongestStepCount);
  static constexpr int kWindGrids = kCubeVariables * kSteps * kCubeLevels;
  static constexpr int kGrids = kWindGrids + kSteps * kCubeLevels + kCubeVariables * kSteps + 1;
  static int Index(int v, int t, int p) { return (v * kSteps + t) * kCubeLevels + p; }
  static int HeightIndex(int t, int p) { return kWindGrids + t * kCubeLevels + p; }
  static int Wind10Index(int v, int t) {
    return kWindGrids + kSteps * kCubeLevels + v * kSteps + t;
  }
  static constexpr int kGroundIndex = kGrids - 1;

  // The complete grid of (v, t, p) when it lies wholly inside the mapping and holds data, else
  // nullptr.
  const float* UsableGrid(int v, int t, int p) const { return UsableGrid(Index(v, t, p)); }
  // The grid of index i (as above) when it holds data, else nullptr.
  const float* UsableGrid(int i) const;
  // Where a point lies: the four grid values around it and the weights of the far row and column.
  struct Cell {
    int64_t j00, j01, j10, j11;
    double fr, fc;
  };
  static Cell CellOf(double lat, double lon);
  // Where a read lies: the step before t, how far t is towards the next (0 to 1), the cell.
  struct Place {
    int t0 = 0;
    double ft = 0;
    Cell cell{};
  };
  // Fails with ErrPointOutOfBounds or errcodes::ErrTimeOutOfBounds as WindAt does.
  core::Result<Place> Locate(double lat, double lon, double alt, core::TimePoint t) const;
  // Component v at step t, between the nearest levels with data at or below `below` (higher
  // pressure) and at or above `above`, linear in ln p; -1 or kCubeLevels mark a side that is
  // not searched. nullopt when no level of the component holds data at that step.
  std::optional<double> AtStep(int v, int t, int below, int above, double lnp,
                               const Cell& cell) const;
  // The levels around geopotential height h at step t, among those with a height and, for each
  // component whose bit is set in need (1 u, 2 v), that component's data: lo the highest at or
  // below h, hi the lowest above (-1: none); where h lies below them all, next is the one above
  // hi, and above them all prev the one below lo. Searched from the level guess.
  struct Bracket {
    int lo = -1, hi = -1, next = -1, prev = -1;
    double zlo = 0, zhi = 0, znext = 0, zprev = 0;
  };
  Bracket FindBracket(int t, double h, int guess, const Cell& cell, int need) const;
  // The components of need (as above) at step t at geopotential height h, from the heights file,
  // into out: linear in height between the levels around h (equivalent to linear in ln p through
  // a layer of one temperature), the top level's value above them all; between the 10 m wind and
  // the lowest level above the ground, linear in height from 10 m above the ground up, and the
  // 10 m wind below that. false when no level holds what need asks for at that step.
  bool AtStepWithHeights(int t, double h, int guess, const Cell& cell, int need,
                         double out[2]) const;
  // The density at geopotential height h at step t, as DensityAt; nullopt without heights there.
  std::optional<double> DensityAtStep(int t, double h, int guess, const Cell& cell) const;
  // The level whose standard-atmosphere height lies at or just below alt (0 below them all).
  static int GuessLevel(double alt);

  grib::cube cube_;
  Heights heights_;
  // The cycle in seconds since the Unix epoch, the form the dataset record keeps it in.
  const int64_t runUTC_;
  // The cube's steps, and the seconds from the cycle to the last.
  const int steps_;
  const double horizon_seconds_;
  std::array<const float*, kGrids> grids_{};
  // 0: not looked at yet, 1: no data, 2: data.
  mutable std::array<std::atomic<uint8_t>, kGrids> state_{};
};

}  // namespace velmora::grib
