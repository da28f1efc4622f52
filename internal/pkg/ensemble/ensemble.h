#pragma once
// How sure a landing is: a flight flown many times with its parameters drawn around the planned
// ones and through every forecast cycle on hand (an ensemble), and the same flight launched at a
// series of times (a launch window). Both fly every flight with the engine of a single prediction
// (predict::Predict), on the members' own threads of a work pool.
//
// Members are reproducible: member i draws its parameters from spread::Random(seed, i), whose
// sequence this code fixes, so the same request gives the same answer on every build, and its
// cycle is the i-th of the usable ones in turn.
//
// Pure functions of their inputs and the winds they read; any number may run at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/work_pool.h"

namespace velmora::ensemble {

// Bounds of a request's work: members (or launches) times the minutes of the planned flight.
// About 3 µs of one core per flight minute: the bound is a few seconds of one core.
inline constexpr int kMaxMembers = 2000;
inline constexpr int kMaxLaunches = 400;
inline constexpr double kMaxFlightMinutes = 1'000'000;

// A forecast cycle a flight can be flown through.
struct Cycle {
  core::TimePoint run;
  const predict::WindField* wind = nullptr;
};

// One standard deviation of each parameter, relative to its planned value. A custom profile's
// curves are scaled as a whole by a factor of spread ascent_rate (or descent_rate) around 1.
struct Spreads {
  double ascent_rate = 0.10;
  double descent_rate = 0.10;
  double burst_altitude = 0.07;
  double float_altitude = 0.02;
};

struct EnsembleRequest {
  int members = 100;
  Spreads spreads;
  bool all_cycles = true;  // false: the current cycle only
  uint64_t seed = 0;
};

// A member's flight: what it drew and where it went.
struct Member {
  size_t cycle = 0;          // index into the cycles given
  predict::Request request;  // the drawn parameters
  double ascent_scale = 1;   // the factors a custom profile's curves were scaled by
  double descent_scale = 1;
  std::optional<predict::Point> launch, burst, landing;  // burst: the first stage's end
  core::Error error;                                     // set when the member could not be flown
};

struct EnsembleResult {
  predict::Flight central;          // the planned flight through the current cycle
  std::vector<size_t> cycles_used;  // indices into the cycles given, current first
  std::vector<Member> members;
};

// Flies the ensemble. cycles[0] is the current cycle; the others are older ones, used when
// request.all_cycles and the planned flight can be flown through them. Errors: the central
// flight's (as a single prediction's); "invalid parameter" naming members when members times the
// central flight's minutes exceeds kMaxFlightMinutes.
core::Result<EnsembleResult> Fly(const predict::Request& base, std::span<const Cycle> cycles,
                                 const EnsembleRequest& request, const predict::Options& options,
                                 core::WorkPool& pool);

struct Launch {
  core::TimePoint time;
  std::optional<predict::Point> burst, landing;
  core::Error error;  // set when this launch's flight could not be flown
};

// Flies base launched at launch_time + k × step for every k with the time up to end, through
// cycle. Errors: "invalid parameter" for window_end (not after the launch) or window_step (under
// 10 minutes, more than kMaxLaunches launches, too much work); the first launch's error when no
// launch could be flown.
core::Result<std::vector<Launch>> FlyWindow(const predict::Request& base, const Cycle& cycle,
                                            core::TimePoint end, core::Duration step,
                                            const predict::Options& options, core::WorkPool& pool);

}  // namespace velmora::ensemble
