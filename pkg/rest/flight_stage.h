#pragma once
// The stages of a balloon flight. The engine plans and flies them and the answer writes them, so
// both hold this one enumeration: it lives here, beside the answer but apart from its records and
// writer, so that the engine needs nothing of the answer's encoding to name a stage.
//
// The API's declared result records have their own PredictionResultPredictionItemStage (ascent
// and descent only); nothing converts between the two, as the answer is written from this one.

#include <cstdint>
#include <string_view>

namespace velmora::rest {

enum class FlightStage : uint8_t { kAscent, kDescent, kFloat };

// "ascent", "descent" or "float", as the answer's "stage" holds it.
constexpr std::string_view FlightStageText(FlightStage stage) {
  switch (stage) {
    case FlightStage::kAscent:
      return "ascent";
    case FlightStage::kDescent:
      return "descent";
    case FlightStage::kFloat:
      return "float";
  }
  return "";
}

}  // namespace velmora::rest
