#pragma once
// The 200 answer of a prediction, made from the engine's flight.
//
// Coordinates are rounded to 1e-7 degrees (about 1 cm) and altitudes to 1 mm before they are
// written, far below the model's own error, so that the answer does not carry digits that mean
// nothing; the altitudes a stage starts and ends at (launch, burst, float, ground) are written
// exactly as planned. A pure function, safe from any thread.

#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "pkg/core/clock.h"
#include "pkg/rest/prediction_answer.h"

namespace velmora::predict {

// The answer of request's flight, computed between start and complete. Its "request" is the
// parameters as used with "dataset" set to the flight's cycle.
rest::PredictionAnswer MakeAnswer(const Request& request, const Flight& flight,
                                  core::TimePoint start, core::TimePoint complete,
                                  bool cached = false);

}  // namespace velmora::predict
