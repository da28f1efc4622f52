#include "internal/pkg/predict/answer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/pkg/predict/date_time.h"

namespace velmora::predict {
namespace {

using namespace std::chrono_literals;

core::DateTime At(std::string_view text) { return core::ParseRFC3339(text).value(); }

TEST(MakeAnswerTest, RoundsWhatWasComputedAndKeepsWhatWasPlanned) {
  rest::PredictionParameters p;
  p.setDefaults();
  p.LaunchLatitude.SetTo(52.123456789);
  p.LaunchLongitude.SetTo(179.99999999);
  p.LaunchDatetime.SetTo(At("2025-06-22T14:00:00+02:00"));
  p.AscentRate.SetTo(5);
  p.BurstAltitude.SetTo(30000.0004);
  p.DescentRate.SetTo(5);
  const Request request = ParseRequest(rest::OptPredictionParameters(p), {}).value();

  const core::TimePoint launch = request.launch_time;
  Flight f;
  f.cycle = InstantOf(At("2025-06-22T06:00:00Z")).value();
  f.stages.push_back({rest::FlightStage::kAscent,
                      {{launch, 52.123456789, 179.99999999, 0},
                       {launch + 1min, -1e-9, -179.123456749, 300.0004999},
                       {launch + 100s + 1ns, 52.5, 10, 30000.0004}}});
  f.stages.push_back({rest::FlightStage::kDescent,
                      {{launch + 100s + 1ns, 52.5, 10, 30000.0004}, {launch + 2h, 53, 11, 0}}});
  const rest::PredictionAnswer a = MakeAnswer(request, f, f.cycle + 7h, f.cycle + 7h + 350us, true);

  EXPECT_EQ(core::FormatRFC3339Nano(a.Metadata.StartDatetime), "2025-06-22T13:00:00Z");
  EXPECT_EQ(core::FormatRFC3339Nano(a.Metadata.CompleteDatetime), "2025-06-22T13:00:00.00035Z");
  EXPECT_TRUE(a.Metadata.Cached);
  ASSERT_EQ(a.Prediction.size(), 2u);
  EXPECT_EQ(a.Prediction[0].Stage, rest::FlightStage::kAscent);
  EXPECT_EQ(a.Prediction[1].Stage, rest::FlightStage::kDescent);
  const auto& up = a.Prediction[0].Trajectory;
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(core::FormatRFC3339Nano(up[0].Datetime), "2025-06-22T12:00:00Z");
  EXPECT_EQ(up[0].Latitude, 52.1234568);
  EXPECT_EQ(up[0].Longitude, -180);  // 179.99999999 rounds up to the antimeridian
  EXPECT_EQ(up[1].Latitude, 0);
  EXPECT_FALSE(std::signbit(up[1].Latitude));
  EXPECT_EQ(up[1].Longitude, -179.1234567);
  EXPECT_EQ(up[1].Altitude, 300.0);
  EXPECT_EQ(core::FormatRFC3339Nano(up[2].Datetime), "2025-06-22T12:01:40.000000001Z");
  EXPECT_EQ(up[2].Altitude, 30000.0004);  // the burst, as asked for
  EXPECT_EQ(a.Prediction[1].Trajectory.back().Altitude, 0);

  EXPECT_EQ(core::FormatRFC3339Nano(a.Dataset), "2025-06-22T06:00:00Z");
  EXPECT_EQ(a.Request.MarshalJSON(),
            R"({"launch_latitude":52.123456789,"launch_longitude":179.99999999,)"
            R"("launch_datetime":"2025-06-22T14:00:00+02:00","launch_altitude":0,)"
            R"("profile":"standard_profile","ascent_rate":5,"burst_altitude":30000.0004,)"
            R"("descent_rate":5,"interpolate":false,"format":"json",)"
            R"("dataset":"2025-06-22T06:00:00Z"})");
}

}  // namespace
}  // namespace velmora::predict
