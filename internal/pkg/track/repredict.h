#pragma once
// The rest of a flight re-predicted from its own track: the track cleaned, its phase and rates
// fitted, the forecast's winds corrected by the drift it showed, and the flight flown on from its
// last position through the engine of every prediction. Pure function of its inputs and the
// winds it reads; any number may run at once.

#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/predict/corrected_wind.h"
#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "internal/pkg/predict/wind_field.h"
#include "internal/pkg/track/track.h"
#include "pkg/core/result.h"

namespace velmora::track {

struct Reprediction {
  Cleaned cleaned;
  PhaseFit phase;
  RateFit ascent, descent;  // descent: for a standard plan only
  // What the track contradicted of the plan, and what was done instead.
  std::vector<std::string> notes;
  std::vector<predict::WindCorrection> corrections;  // empty with correct_winds off
  predict::Request request;                          // the rest of the flight, as flown
  predict::Flight flight;                            // through the corrected winds
  std::optional<predict::Flight> uncorrected;        // through the forecast alone
};

// Errors: the track's (ParseJson, Clean, the fits), invalid parameter "track" for a track
// entirely outside forecast's time range, the plan's missing parameters (burst_altitude for a
// standard flight still climbing, stop_datetime for a float), and the flight's own errors (as a
// single prediction's).
core::Result<Reprediction> Repredict(TrackRequest request, const predict::WindField& forecast,
                                     const predict::Options& options);

}  // namespace velmora::track
