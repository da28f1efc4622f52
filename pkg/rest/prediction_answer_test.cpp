#include "pkg/rest/prediction_answer.h"

#include <gtest/gtest.h>

namespace velmora::rest {
namespace {

core::DateTime At(std::string_view text) { return core::ParseRFC3339(text).value(); }

TEST(PredictionAnswerTest, WritesCompactJSONInKeyOrderWithFractionsOfSeconds) {
  PredictionAnswer a;
  a.Metadata.CompleteDatetime = At("2025-06-22T12:30:00.000412Z");
  a.Metadata.StartDatetime = At("2025-06-22T12:30:00.0001Z");
  a.Metadata.Cached = true;
  a.Prediction.push_back({FlightStage::kAscent,
                          {{At("2025-06-22T13:00:00Z"), 52.2, 0.1, 0},
                           {At("2025-06-22T13:00:42.5Z"), 52.2000001, -0.25, 212.5}}});
  a.Prediction.push_back(
      {FlightStage::kFloat, {{At("2025-06-22T13:00:42.5Z"), 52.2000001, -0.25, 212.5}}});
  a.Prediction.push_back({FlightStage::kDescent, {}});
  a.Request.LaunchLatitude.SetTo(52.2);
  a.Request.Profile.SetTo(PredictionParametersProfile::kFloatProfile);
  a.Dataset = At("2025-06-22T06:00:00Z");
  EXPECT_EQ(a.MarshalJSON(),
            R"({"metadata":{"complete_datetime":"2025-06-22T12:30:00.000412Z",)"
            R"("start_datetime":"2025-06-22T12:30:00.0001Z","cached":true},)"
            R"("prediction":[{"stage":"ascent","trajectory":[)"
            R"({"datetime":"2025-06-22T13:00:00Z","latitude":52.2,"longitude":0.1,"altitude":0},)"
            R"({"datetime":"2025-06-22T13:00:42.5Z","latitude":52.2000001,"longitude":-0.25,)"
            R"("altitude":212.5}]},)"
            R"({"stage":"float","trajectory":[{"datetime":"2025-06-22T13:00:42.5Z",)"
            R"("latitude":52.2000001,"longitude":-0.25,"altitude":212.5}]},)"
            R"({"stage":"descent","trajectory":[]}],)"
            R"("request":{"launch_latitude":52.2,"profile":"float_profile"},)"
            R"("dataset":"2025-06-22T06:00:00Z"})");
}

TEST(PredictionAnswerTest, AnEmptyAnswerIsStillAWholeObject) {
  EXPECT_EQ(PredictionAnswer{}.MarshalJSON(),
            R"({"metadata":{"complete_datetime":"1970-01-01T00:00:00Z",)"
            R"("start_datetime":"1970-01-01T00:00:00Z","cached":false},"prediction":[],)"
            R"("request":{},"dataset":"1970-01-01T00:00:00Z"})");
}

TEST(PreparedPredictionAnswerTest, WritesTheAnswerItWasMadeFromWithItsOwnMetadata) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty answer" : "answer with stages");
    PredictionAnswer a;
    if (!empty) {
      a.Metadata.CompleteDatetime = At("2025-06-22T12:30:00.5Z");
      a.Prediction.push_back({FlightStage::kAscent,
                              {{At("2025-06-22T13:00:00Z"), 52.2, 0.1, 0},
                               {At("2025-06-22T13:01:00Z"), 52.3, 0.2, 300}}});
      a.Request.LaunchLatitude.SetTo(52.2);
      a.Dataset = At("2025-06-22T06:00:00Z");
    }
    PreparedPredictionAnswer p = PreparedPredictionAnswer::From(a);
    EXPECT_EQ(p.MarshalJSON(), a.MarshalJSON());

    // Another answer from the same members: only the metadata differs, with what the flight went
    // through written after "cached" when it is set.
    PreparedPredictionAnswer again{
        {At("2025-06-22T13:00:00.25Z"), At("2025-06-22T13:00:00Z"), true, "forecast", "sea level"},
        p.Members};
    a.Metadata = again.Metadata;
    EXPECT_EQ(again.MarshalJSON(), a.MarshalJSON());
    EXPECT_NE(
        again.MarshalJSON().find(R"("cached":true,"atmosphere":"forecast","ground":"sea level"})"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::rest
