#pragma once
// The points of the routes' answers, written as a prediction's answer writes its trajectory:
// coordinates to 1e-7 degrees (about 1 cm) and altitudes to 1 mm.

#include <cmath>
#include <string>

#include "internal/pkg/predict/predict.h"
#include "pkg/rest/json_writer.h"
#include "pkg/rest/prediction_answer.h"

namespace velmora::handler {

inline double Round(double v, double unit) { return std::round(v / unit) * unit; }

inline void WritePoint(rest::JsonWriter& w, const predict::Point& p, std::string& scratch) {
  rest::EncodePoint(w,
                    {core::UTC(p.time), Round(p.latitude, 1e-7), Round(p.longitude, 1e-7),
                     Round(p.altitude, 1e-3)},
                    scratch);
}

}  // namespace velmora::handler
