#pragma once
// The answer of a computed prediction: the records of the 200 body, with their JSON writer.
// They stand beside PredictionResult rather than in it, so that the API's declared result
// records stay as they are; the answer has the same top-level shape ("metadata", "prediction")
// and adds what a caller needs to trust it: each point's time and place, the parameters as
// used and the forecast cycle.
//
//   {"metadata":{"complete_datetime":"...","start_datetime":"...","cached":false},
//    "prediction":[{"stage":"ascent","trajectory":[{"datetime":"2025-06-22T12:00:00Z",
//      "latitude":52.2,"longitude":0.1,"altitude":0},...]},...],
//    "request":{...},"dataset":"2025-06-22T06:00:00Z"}
//
// Date-times are written in RFC 3339 with their fraction of a second when they have one, numbers
// in their shortest round-trip form, as they are held (rounding is the producer's business).
// Plain values: distinct objects may be used from any number of threads.

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/datetime.h"
#include "pkg/rest/flight_stage.h"
#include "pkg/rest/json_writer.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {

struct PredictionAnswerPoint {
  core::DateTime Datetime;  // "datetime"
  double Latitude = 0;      // "latitude", degrees
  double Longitude = 0;     // "longitude", degrees
  double Altitude = 0;      // "altitude", metres above sea level

  friend bool operator==(const PredictionAnswerPoint&, const PredictionAnswerPoint&) = default;
};

struct PredictionAnswerItem {
  FlightStage Stage = FlightStage::kAscent;       // "stage"
  std::vector<PredictionAnswerPoint> Trajectory;  // "trajectory"

  friend bool operator==(const PredictionAnswerItem&, const PredictionAnswerItem&) = default;
};

struct PredictionAnswerMetadata {
  core::DateTime CompleteDatetime;  // "complete_datetime": when the computation ended
  core::DateTime StartDatetime;     // "start_datetime": when it began
  bool Cached = false;              // "cached": whether the answer was computed earlier
  // "atmosphere" and "ground": what the flight was computed through ("forecast" or "standard";
  // "forecast", "sea level" or "terrain"), written only when set.
  std::string Atmosphere;
  std::string Ground;

  friend bool operator==(const PredictionAnswerMetadata&,
                         const PredictionAnswerMetadata&) = default;
};

struct PredictionAnswer {
  PredictionAnswerMetadata Metadata;             // "metadata"
  std::vector<PredictionAnswerItem> Prediction;  // "prediction", one item per stage
  PredictionParameters Request;                  // "request", written by its own writer
  core::DateTime Dataset;                        // "dataset": the forecast cycle

  // Writes the answer as one compact JSON object, keys in the order above.
  void Encode(JsonWriter& w) const;
  std::string MarshalJSON() const;
  // The members after "metadata" as Encode writes them, without the braces around them and the
  // comma before them: "\"prediction\":[...],\"request\":{...},\"dataset\":\"...\"".
  std::string EncodeMembers() const;

  friend bool operator==(const PredictionAnswer&, const PredictionAnswer&) = default;
};

// The "prediction" array of stages, and one point of a trajectory, as PredictionAnswer writes them;
// for answers that show flights in the same shape. scratch is reused between calls.
void EncodeStages(JsonWriter& w, const std::vector<PredictionAnswerItem>& stages);
void EncodePoint(JsonWriter& w, const PredictionAnswerPoint& p, std::string& scratch);

// An answer ready to be written again and again: its metadata, new for every answer, and the rest
// of its body encoded once (PredictionAnswer::EncodeMembers) and shared by every answer that
// repeats it, so that a repeated answer costs a copy of bytes rather than an encoding. Written,
// it is byte for byte the PredictionAnswer it was made from, with this metadata.
struct PreparedPredictionAnswer {
  PredictionAnswerMetadata Metadata;
  std::shared_ptr<const std::string> Members;  // never null

  // The metadata and the shared members of answer.
  static PreparedPredictionAnswer From(const PredictionAnswer& answer);

  void Encode(JsonWriter& w) const;
  std::string MarshalJSON() const;
};

}  // namespace velmora::rest
