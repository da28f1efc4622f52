#include "pkg/rest/prediction_answer.h"

namespace velmora::rest {
namespace {

// A date-time with its fraction; scratch is reused so that a long trajectory formats without
// allocating per point.
void writeDateTime(JsonWriter& w, const core::DateTime& t, std::string& scratch) {
  scratch.clear();
  core::AppendRFC3339Nano(scratch, t);
  w.Str(scratch);
}

}  // namespace

std::string_view PredictionAnswerStageText(PredictionAnswerStage stage) {
  switch (stage) {
    case PredictionAnswerStage::kAscent:
      return "ascent";
    case PredictionAnswerStage::kDescent:
      return "descent";
    case PredictionAnswerStage::kFloat:
      return "float";
  }
  return "";
}

void PredictionAnswer::Encode(JsonWriter& w) const {
  std::string scratch;
  w.ObjStart();
  w.FieldStart("metadata");
  w.ObjStart();
  w.FieldStart("complete_datetime");
  writeDateTime(w, Metadata.CompleteDatetime, scratch);
  w.FieldStart("start_datetime");
  writeDateTime(w, Metadata.StartDatetime, scratch);
  w.FieldStart("cached");
  w.Bool(Metadata.Cached);
  w.ObjEnd();

  w.FieldStart("prediction");
  w.ArrStart();
  for (const PredictionAnswerItem& item : Prediction) {
    w.ObjStart();
    w.FieldStart("stage");
    w.Str(PredictionAnswerStageText(item.Stage));
    w.FieldStart("trajectory");
    w.ArrStart();
    for (const PredictionAnswerPoint& p : item.Trajectory) {
      w.ObjStart();
      w.FieldStart("datetime");
      writeDateTime(w, p.Datetime, scratch);
      w.FieldStart("latitude");
      w.Float64(p.Latitude);
      w.FieldStart("longitude");
      w.Float64(p.Longitude);
      w.FieldStart("altitude");
      w.Float64(p.Altitude);
      w.ObjEnd();
    }
    w.ArrEnd();
    w.ObjEnd();
  }
  w.ArrEnd();

  w.FieldStart("request");
  Request.Encode(w);
  w.FieldStart("dataset");
  writeDateTime(w, Dataset, scratch);
  w.ObjEnd();
}

std::string PredictionAnswer::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

}  // namespace velmora::rest
