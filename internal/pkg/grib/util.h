#pragma once
// The vocabulary of the weather-data pipeline: which forecast cycle (run) to fetch, the forecast
// steps and isobaric levels that index the cube, and the names derived from a run: download
// addresses, local forecast file names and the cube file path.
//
// Everything here is a pure function of its arguments or constant data: nothing touches the disk
// or the network, and every function is safe to call from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib {

// Forecast steps in hours after the run, in cube order; also the order downloads start in.
inline constexpr std::array<int64_t, 17> steps = {0,  3,  6,  9,  12, 15, 18, 21, 24,
                                                  27, 30, 33, 36, 39, 42, 45, 48};

// How far a cycle's cube reaches: the steps 0, 3, …, Hours() hours after the run
// (ORVO_VELMORA_GRIB_HORIZON). The default of 48 hours is the cube of `steps` and its files keep
// their plain names; any other horizon names its cube and heights files after itself, so that
// instances of different horizons sharing a directory never take each other's files. The
// forecast files themselves are the same for every horizon and are shared.
class Horizon {
 public:
  static constexpr int64_t kDefaultHours = 48;
  static constexpr int64_t kLongestHours = 240;
  static constexpr int64_t kStepHours = 3;
  static constexpr int64_t kLongestStepCount = kLongestHours / kStepHours + 1;

  // The default horizon.
  constexpr Horizon() = default;
  // Fails, naming the value, unless hours is a multiple of 3 from 48 to 240.
  static core::Result<Horizon> OfHours(int64_t hours);

  constexpr int64_t Hours() const { return hours_; }
  constexpr core::Duration Span() const { return std::chrono::hours(hours_); }
  constexpr int64_t StepCount() const { return hours_ / kStepHours + 1; }
  // The forecast hour of step index t.
  static constexpr int64_t StepHour(int64_t t) { return t * kStepHours; }
  // The forecast hours of every step, in cube order.
  std::vector<int64_t> Steps() const;
  constexpr bool IsDefault() const { return hours_ == kDefaultHours; }
  friend constexpr bool operator==(Horizon, Horizon) = default;

 private:
  constexpr explicit Horizon(int64_t hours) : hours_(hours) {}
  int64_t hours_ = kDefaultHours;
};

// Isobaric levels in hPa, from the ground upwards, in cube order. Levels are matched by their
// value rounded to whole hPa.
inline constexpr std::array<double, 34> pressureLevels = {
    1000, 975, 950, 925, 900, 875, 850, 825, 800, 775, 750, 725, 700, 650, 600, 550, 500,
    450,  400, 350, 300, 250, 200, 150, 100, 70,  50,  30,  20,  10,  7,   5,   3,   2};

// How long after its nominal time a run is taken as fully published.
inline constexpr core::Duration kPublicationDelay = std::chrono::hours(4);

// The start of the six-hour cycle block (00, 06, 12 or 18 UTC) that contains t.
core::TimePoint nearestRun(core::TimePoint t);

// The run to fetch now: nearestRun(now - kPublicationDelay), with now read from clock once.
core::TimePoint RunToFetch(const core::Clock& clock);

// The run's UTC date as eight digits ("20250622") and its UTC hour of day.
std::string RunDate(core::TimePoint run);
int RunHour(core::TimePoint run);

// The local name of one forecast file: "gfs.t12z.pgrb2.0p50.f006". The name carries the cycle's
// hour but not its date: a file of that name may belong to an older cycle of the same hour.
std::string fileName(core::TimePoint run, int64_t step);

// The local path of one forecast file: dir joined with fileName(run, step).
std::string ForecastPath(std::string_view dir, core::TimePoint run, int64_t step);

// The download address of one forecast file:
// base + "/gfs.20250622/12/atmos/gfs.t12z.pgrb2.0p50.f006". date is RunDate's form.
std::string ForecastUrl(std::string_view base, std::string_view date, int hour, int64_t step);

// The cube file of a run: dir joined with "20250622_12.cube"; for another horizon than the
// default, "20250622_12.h240" (never ending in ".cube").
std::string CubePath(std::string_view dir, core::TimePoint run, Horizon horizon = {});

// The heights file of a run, the companion of its cube (heights.h): dir joined with
// "20250622_12.heights"; for another horizon "20250622_12.h240.heights".
std::string HeightsPath(std::string_view dir, core::TimePoint run, Horizon horizon = {});

// The ending of the cube files of a horizon: ".cube", or ".h240".
std::string CubeExtension(Horizon horizon);

// The run named by a cube file: the base name of path, a trailing ".cube" removed, read as
// "YYYYMMDD_HH" in UTC. Fails with a parse error naming the text when it does not fit.
core::Result<core::TimePoint> ParseCubeName(std::string_view path);

// The run named by a cube file of horizon: its base name must end in CubeExtension(horizon),
// and what comes before is read as ParseCubeName reads it.
core::Result<core::TimePoint> ParseCubeName(std::string_view path, Horizon horizon);

}  // namespace velmora::grib
