// The prediction parameters of arbitrary JSON bodies, made into a request and flown through a
// synthetic wind field.
//
// A body that decodes either makes a request or fails with a 400 record of the service (or the
// out-of-bounds time record). A request made from the parameters it reports as used is the same
// request. Its flight, with finite winds, either fails for time or dataset reasons or has the
// stages of its profile, each a trajectory whose times strictly increase inside the forecast's 48
// hours, joined end to start, on the globe (latitude within [-90, 90], longitude within
// [-180, 180)), at altitudes between the ground and the top of the flight, starting (or, flown in
// reverse, landing) where asked and ending its stages at their planned altitudes; and its answer
// is strict JSON.
//
// The winds vary with place, height and time; an input of odd length gets winds five times as
// strong, which carry flights over the poles. The step of the integration is 10, 30 or 60 seconds
// by the input's length.

#include <chrono>
#include <cmath>
#include <string>

#include "fuzz/check.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/answer.h"
#include "internal/pkg/predict/predict.h"
#include "internal/pkg/predict/request.h"
#include "pkg/core/strconv.h"
#include "pkg/rest/json_reader.h"
#include "tests/support/json_value.h"

namespace velmora::fuzz {
namespace {

class SyntheticWind final : public predict::WindField {
 public:
  SyntheticWind(core::TimePoint cycle, double scale) : cycle_(cycle), scale_(scale) {}
  core::TimePoint Cycle() const override { return cycle_; }
  core::Result<grib::Wind> At(double lat, double lon, double alt,
                              core::TimePoint t) const override {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(t - cycle_).count();
    const double phi = lat * 0.0174532925199433, lambda = lon * 0.0174532925199433;
    return grib::Wind{scale_ * (40 * std::sin(3 * phi + alt / 5000) + 15),
                      scale_ * 35 * std::cos(2 * lambda + hours / 6)};
  }

 private:
  core::TimePoint cycle_;
  double scale_;
};

std::string ShowTime(core::TimePoint t) { return core::FormatRFC3339Nano(core::UTC(t)); }

void CheckSameRequest(const predict::Request& a, const predict::Request& b,
                      const std::string& shown) {
  FUZZ_CHECK(a.profile == b.profile && a.launch_latitude == b.launch_latitude &&
                 a.launch_longitude == b.launch_longitude &&
                 a.launch_altitude == b.launch_altitude && a.launch_time == b.launch_time &&
                 a.ascent_rate == b.ascent_rate && a.burst_altitude == b.burst_altitude &&
                 a.descent_rate == b.descent_rate && a.float_altitude == b.float_altitude &&
                 a.stop_time == b.stop_time && a.ascent_curve == b.ascent_curve &&
                 a.descent_curve == b.descent_curve && a.dataset == b.dataset && a.used == b.used,
             "the used parameters make another request: " + shown);
}

void CheckFlight(const predict::Request& r, const predict::Flight& f, const std::string& shown) {
  using predict::Profile;
  using rest::FlightStage;
  const bool is_float = r.profile == Profile::kFloat;
  if (is_float) {
    FUZZ_CHECK(!f.stages.empty() && f.stages.size() <= 2 &&
                   f.stages[0].stage == FlightStage::kAscent &&
                   (f.stages.size() == 1 || f.stages[1].stage == FlightStage::kFloat),
               shown);
  } else {
    FUZZ_CHECK(f.stages.size() == 2 && f.stages[0].stage == FlightStage::kAscent &&
                   f.stages[1].stage == FlightStage::kDescent,
               shown);
  }
  const double ground = predict::GroundAltitude(r.launch_altitude);
  const double top = is_float ? r.float_altitude : r.burst_altitude;
  const core::TimePoint horizon = f.cycle + std::chrono::hours(48);
  for (size_t s = 0; s < f.stages.size(); ++s) {
    const std::vector<predict::Point>& track = f.stages[s].trajectory;
    FUZZ_CHECK(track.size() >= 2, shown + " stage " + std::to_string(s));
    for (size_t i = 0; i < track.size(); ++i) {
      const predict::Point& p = track[i];
      const std::string at = shown + " stage " + std::to_string(s) + " point " + std::to_string(i) +
                             " at " + ShowTime(p.time) + " " + core::FormatFloatG(p.latitude) +
                             " " + core::FormatFloatG(p.longitude) + " " +
                             core::FormatFloatG(p.altitude);
      if (i > 0) FUZZ_CHECK(p.time > track[i - 1].time, at);
      FUZZ_CHECK(p.time >= f.cycle && p.time <= horizon, at);
      FUZZ_CHECK(p.latitude >= -90 && p.latitude <= 90, at);
      FUZZ_CHECK(p.longitude >= -180 && p.longitude < 180, at);
      FUZZ_CHECK(std::isfinite(p.altitude) &&
                     p.altitude >= std::min(ground, r.launch_altitude) - 1 &&
                     p.altitude <= std::max(top, r.launch_altitude) + 1,
                 at);
    }
    if (s > 0) {
      const predict::Point& a = f.stages[s - 1].trajectory.back();
      const predict::Point& b = track.front();
      FUZZ_CHECK(a.time == b.time && a.latitude == b.latitude && a.longitude == b.longitude &&
                     a.altitude == b.altitude,
                 shown + " stages " + std::to_string(s - 1) + " and " + std::to_string(s) +
                     " do not join");
    }
  }
  const predict::Point& first = f.stages.front().trajectory.front();
  FUZZ_CHECK(first.time == r.launch_time && first.altitude == r.launch_altitude, shown);
  if (r.profile == Profile::kReverse) {
    const predict::Point& landing = f.stages.back().trajectory.back();
    FUZZ_CHECK(landing.latitude == r.launch_latitude && landing.longitude == r.launch_longitude,
               shown + " lands at " + core::FormatFloatG(landing.latitude) + " " +
                   core::FormatFloatG(landing.longitude));
  } else {
    FUZZ_CHECK(first.latitude == r.launch_latitude && first.longitude == r.launch_longitude, shown);
  }
  if (!is_float) {
    FUZZ_CHECK(f.stages[0].trajectory.back().altitude == r.burst_altitude, shown);
    FUZZ_CHECK(f.stages[1].trajectory.back().altitude == ground, shown);
  } else if (f.stages.size() == 2) {
    FUZZ_CHECK(f.stages[0].trajectory.back().altitude == r.float_altitude, shown);
  }

  const rest::PredictionAnswer answer =
      predict::MakeAnswer(r, f, f.cycle, f.cycle + std::chrono::seconds(1));
  const std::string json = answer.MarshalJSON();
  std::string why;
  FUZZ_CHECK(support::JsonValue::Parse(json, &why).has_value(), why + " in the answer of " + shown);
}

void Run(std::string_view body, size_t size) {
  rest::JsonReader reader(body);
  rest::OptPredictionParameters params;
  if (params.Decode(reader) || !reader.AtEnd() || params.Value.Validate()) return;
  const std::string shown = Show(body);

  const core::Result<predict::Request> request = predict::ParseRequest(params, {});
  if (!request.ok()) {
    const errcodes::ErrorCode* code = errcodes::AsErrorCode(request.error());
    FUZZ_CHECK(core::Is(request.error(), errcodes::ErrTimeOutOfBounds) ||
                   (code != nullptr && code->StatusCode == 400),
               request.error().Text() + " for " + shown);
    return;
  }
  const core::Result<predict::Request> again =
      predict::ParseRequest(rest::OptPredictionParameters(request->used), {});
  FUZZ_CHECK(again.ok(), again.error().Text() + " for the used parameters of " + shown);
  CheckSameRequest(*request, *again, shown);

  // The cycle the request names, else the six-hour cycle its launch falls in.
  core::TimePoint cycle = request->launch_time;
  if (request->dataset && request->dataset->Instant()) {
    cycle = *request->dataset->Instant();
  } else {
    cycle = std::chrono::floor<std::chrono::hours>(cycle);
    cycle -= std::chrono::hours(
        std::chrono::floor<std::chrono::hours>(cycle.time_since_epoch()).count() % 6);
  }
  const SyntheticWind wind(cycle, size % 2 == 1 ? 5 : 1);
  static constexpr std::chrono::seconds kSteps[] = {
      std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
  const core::Result<predict::Flight> flight =
      predict::Predict(*request, wind, predict::Options{kSteps[size % 3]});
  if (!flight.ok()) {
    FUZZ_CHECK(core::Is(flight.error(), errcodes::ErrTimeOutOfBounds) ||
                   core::Is(flight.error(), errcodes::ErrNoGribDataset),
               flight.error().Text() + " for " + shown);
    return;
  }
  CheckFlight(*request, *flight, shown);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size), size);
  return 0;
}
