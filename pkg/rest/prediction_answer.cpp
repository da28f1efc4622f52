#include "pkg/rest/prediction_answer.h"

namespace velmora::rest {
namespace {

// A date-time with its fraction; scratch is reused so that a long trajectory formats without
// allocating per point.
void WriteDateTime(JsonWriter& w, const core::DateTime& t, std::string& scratch) {
  scratch.clear();
  core::AppendRFC3339Nano(scratch, t);
  w.Str(scratch);
}

// The "metadata" member.
void WriteMetadata(JsonWriter& w, const PredictionAnswerMetadata& m, std::string& scratch) {
  w.FieldStart("metadata");
  w.ObjStart();
  w.FieldStart("complete_datetime");
  WriteDateTime(w, m.CompleteDatetime, scratch);
  w.FieldStart("start_datetime");
  WriteDateTime(w, m.StartDatetime, scratch);
  w.FieldStart("cached");
  w.Bool(m.Cached);
  if (!m.Atmosphere.empty()) {
    w.FieldStart("atmosphere");
    w.Str(m.Atmosphere);
  }
  if (!m.Ground.empty()) {
    w.FieldStart("ground");
    w.Str(m.Ground);
  }
  w.ObjEnd();
}

// The members after "metadata".
void WriteMembers(JsonWriter& w, const PredictionAnswer& a, std::string& scratch) {
  w.FieldStart("prediction");
  EncodeStages(w, a.Prediction);
  w.FieldStart("request");
  a.Request.Encode(w);
  w.FieldStart("dataset");
  WriteDateTime(w, a.Dataset, scratch);
}

}  // namespace

void EncodePoint(JsonWriter& w, const PredictionAnswerPoint& p, std::string& scratch) {
  w.ObjStart();
  w.FieldStart("datetime");
  WriteDateTime(w, p.Datetime, scratch);
  w.FieldStart("latitude");
  w.Float64(p.Latitude);
  w.FieldStart("longitude");
  w.Float64(p.Longitude);
  w.FieldStart("altitude");
  w.Float64(p.Altitude);
  w.ObjEnd();
}

void EncodeStages(JsonWriter& w, const std::vector<PredictionAnswerItem>& stages) {
  std::string scratch;
  w.ArrStart();
  for (const PredictionAnswerItem& item : stages) {
    w.ObjStart();
    w.FieldStart("stage");
    w.Str(FlightStageText(item.Stage));
    w.FieldStart("trajectory");
    w.ArrStart();
    for (const PredictionAnswerPoint& p : item.Trajectory) EncodePoint(w, p, scratch);
    w.ArrEnd();
    w.ObjEnd();
  }
  w.ArrEnd();
}

void PredictionAnswer::Encode(JsonWriter& w) const {
  std::string scratch;
  w.ObjStart();
  WriteMetadata(w, Metadata, scratch);
  WriteMembers(w, *this, scratch);
  w.ObjEnd();
}

std::string PredictionAnswer::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

std::string PredictionAnswer::EncodeMembers() const {
  JsonWriter w;
  std::string scratch;
  w.ObjStart();
  WriteMembers(w, *this, scratch);
  w.ObjEnd();
  std::string out = w.Release();
  out.pop_back();
  out.erase(0, 1);
  return out;
}

PreparedPredictionAnswer PreparedPredictionAnswer::From(const PredictionAnswer& answer) {
  return {answer.Metadata, std::make_shared<const std::string>(answer.EncodeMembers())};
}

void PreparedPredictionAnswer::Encode(JsonWriter& w) const {
  std::string scratch;
  w.ObjStart();
  WriteMetadata(w, Metadata, scratch);
  // The members go in as they were written, the comma between them and the metadata included;
  // the closing brace then ends the object the writer still has open.
  std::string& out = w.Buffer();
  out.push_back(',');
  out.append(*Members);
  w.ObjEnd();
}

std::string PreparedPredictionAnswer::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

}  // namespace velmora::rest
