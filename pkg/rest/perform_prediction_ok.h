#pragma once
// The body of PerformPrediction's successful answer (status 200): the API's declared
// PredictionResult, or a computed prediction's answer. The handler interface, the middleware
// record and the success writer all name this type, so that a successful answer of either kind
// takes one path from the handler to the wire.

#include <variant>

#include "pkg/rest/prediction_answer.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {

using PerformPredictionOK = std::variant<PredictionResult, PreparedPredictionAnswer>;

}  // namespace velmora::rest
