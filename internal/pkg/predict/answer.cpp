#include "internal/pkg/predict/answer.h"

#include <cmath>

#include "internal/pkg/predict/date_time.h"

namespace velmora::predict {
namespace {

// x rounded to a multiple of 1/scale. A value with no more decimals than that comes back as the
// same double; adding 0 turns a negative zero into 0.
double RoundTo(double x, double scale) { return std::round(x * scale) / scale + 0.0; }

}  // namespace

rest::PredictionAnswer MakeAnswer(const Request& request, const Flight& flight,
                                  core::TimePoint start, core::TimePoint complete, bool cached) {
  rest::PredictionAnswer a;
  a.Metadata.CompleteDatetime = UtcDateTime(complete);
  a.Metadata.StartDatetime = UtcDateTime(start);
  a.Metadata.Cached = cached;
  a.Prediction.reserve(flight.stages.size());
  for (const StageTrack& stage : flight.stages) {
    rest::PredictionAnswerItem& item = a.Prediction.emplace_back();
    item.Stage = stage.stage;
    item.Trajectory.reserve(stage.trajectory.size());
    for (size_t i = 0; i < stage.trajectory.size(); ++i) {
      const Point& p = stage.trajectory[i];
      const bool end = i == 0 || i + 1 == stage.trajectory.size();
      double lon = RoundTo(p.longitude, 1e7);
      if (lon >= 180) lon = -180;  // rounded up from just below 180
      item.Trajectory.push_back({UtcDateTime(p.time), RoundTo(p.latitude, 1e7), lon,
                                 end ? p.altitude : RoundTo(p.altitude, 1e3)});
    }
  }
  a.Request = request.used;
  if (flight.launch_altitude)
    a.Request.SetLaunchAltitude(rest::OptFloat64(*flight.launch_altitude));
  a.Request.SetDataset(rest::OptDateTime(UtcDateTime(flight.cycle)));
  a.Dataset = UtcDateTime(flight.cycle);
  return a;
}

}  // namespace velmora::predict
