// JSON writers and readers of the API records, written out type by type.

#include <cstdint>
#include <string>

#include "pkg/core/datetime.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {
namespace {

// The function-local static is built on the first call and then shared; MissingFields copies it
// into the failure of each field it reports.
const core::Error& ErrFieldRequired() {
  static const core::Error err = core::New("field required");
  return err;
}

// Puts the key in front of the cause, which stays wrapped inside: a failure under "message" reads
// as decode field "message": followed by the cause. Nested records add their own layer, so the
// text gives the path from the outer record inwards.
core::Error WrapField(const core::Error& err, std::string_view key) {
  std::string msg = "decode field \"";
  msg += key;
  msg += '"';
  return core::Wrap(err, std::move(msg));
}

// The missing required fields of an object, from the bits of the fields that were met.
core::Error MissingFields(uint32_t seen, uint32_t required,
                          std::initializer_list<std::string_view> names) {
  // Bits outside the required mask are ignored. With required 3, seen 3 leaves here with an empty
  // error, while seen 2 gives 2 & 3 = 2 and goes on to collect names.
  if ((seen & required) == required) return {};
  std::vector<FieldFailure> fields;
  // Bit 1 stands for the first name, 2 for the second, 4 for the third, so the order of names must
  // match the bits the Decode callbacks set in seen.
  uint32_t bit = 1;
  for (std::string_view name : names) {
    // For seen 2 and required 3, the first name has bit 1, which is required and unseen, so it is
    // reported; the second has bit 2, which was seen, so it is passed over.
    if ((required & bit) && !(seen & bit))
      fields.push_back({std::string(name), ErrFieldRequired()});
    bit <<= 1;
  }
  return NewValidationError(std::move(fields));
}

}  // namespace

namespace detail {

// Gives the position of a key in the record's field order, or -1 for an unknown key. The
// comparison is exact, case included. The numbers are shared with the switch in
// PredictionParameters::Decode and with the key table it indexes for error texts, so a new field
// has to be added in all three with the same number.
int PredictionParametersFieldIndex(std::string_view k) {
  // By length first, then by bytes: most keys are told apart by their length alone.
  switch (k.size()) {
    case 6:
      return k == "format" ? 13 : -1;
    case 7:
      if (k == "profile") return 4;
      // Keys of one length need a byte comparison: "dataset" has 7 bytes, differs from "profile",
      // matches here and gives 14.
      if (k == "dataset") return 14;
      return -1;
    case 11:
      if (k == "ascent_rate") return 5;
      if (k == "interpolate") return 12;
      return -1;
    case 12:
      if (k == "descent_rate") return 7;
      if (k == "ascent_curve") return 10;
      return -1;
    case 13:
      if (k == "stop_datetime") return 9;
      if (k == "descent_curve") return 11;
      return -1;
    case 14:
      if (k == "burst_altitude") return 6;
      if (k == "float_altitude") return 8;
      return -1;
    case 15:
      if (k == "launch_latitude") return 0;
      if (k == "launch_datetime") return 2;
      if (k == "launch_altitude") return 3;
      return -1;
    case 16:
      return k == "launch_longitude" ? 1 : -1;
    // A length that no key has, such as 9, is turned away without comparing bytes.
    default:
      return -1;
  }
}

}  // namespace detail

// Reads a JSON string and parses it as a timestamp. The target is assigned only after parsing has
// succeeded, so a failure leaves *out as it was. The error carries no field name; the callers add
// it.
core::Error DecodeDateTimeRFC3339(JsonReader& r, core::DateTime* out) {
  std::string_view s;
  // A core::Error tests true when it holds a failure, and an empty {} means success. The same if
  // form is used by the readers below.
  if (core::Error err = r.StrView(&s)) return err;
  core::Result<core::DateTime> t = core::ParseRFC3339(s);
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

// --- wrappers --------------------------------------------------------------------------------

template <>
void Opt<double>::Encode(JsonWriter& w) const {
  // An unset value writes nothing, not even null. Inside an object the caller must therefore test
  // Set before it writes the key, or the key would be left without a value.
  if (Set) w.Float64(Value);
}
template <>
core::Error Opt<double>::Decode(JsonReader& r) {
  // Set is switched on before the number is read, so it tells something about Value only when the
  // returned error is empty.
  Set = true;
  return r.Float64(&Value);
}

template <>
void Opt<core::DateTime>::Encode(JsonWriter& w) const {
  if (Set) w.DateTime(Value);
}
template <>
core::Error Opt<core::DateTime>::Decode(JsonReader& r) {
  // Passes the timestamp reader to the overload that takes one, which fixes RFC 3339 as the format
  // of an optional date-time.
  return Decode(r, DecodeDateTimeRFC3339);
}

template <>
void Opt<std::string>::Encode(JsonWriter& w) const {
  // Set decides, not the content: a set empty string is written as "", an unset one is left out.
  if (Set) w.Str(Value);
}
template <>
core::Error Opt<std::string>::Decode(JsonReader& r) {
  Set = true;
  return r.Str(&Value);
}

template <>
void Opt<bool>::Encode(JsonWriter& w) const {
  // Set and Value are separate, so a set false is written as false and can be told from an absent
  // flag.
  if (Set) w.Bool(Value);
}
template <>
core::Error Opt<bool>::Decode(JsonReader& r) {
  Set = true;
  return r.Bool(&Value);
}

template <>
void Opt<PredictionParametersProfile>::Encode(JsonWriter& w) const {
  if (Set) Value.Encode(w);
}
template <>
core::Error Opt<PredictionParametersProfile>::Decode(JsonReader& r) {
  Set = true;
  // Text outside the known profiles is kept as it came and is refused by Validate, not by reading.
  return Value.Decode(r);
}

template <>
void Opt<PredictionParametersFormat>::Encode(JsonWriter& w) const {
  if (Set) Value.Encode(w);
}
template <>
core::Error Opt<PredictionParametersFormat>::Decode(JsonReader& r) {
  Set = true;
  return Value.Decode(r);
}

template <>
void Opt<PredictionParameters>::Encode(JsonWriter& w) const {
  // A set record is written as an object even if none of its members is set, giving {}; an unset
  // one gives no bytes.
  if (Set) Value.Encode(w);
}
template <>
core::Error Opt<PredictionParameters>::Decode(JsonReader& r) {
  Set = true;
  // The record's own Decode fills in its defaults, so a body of {} gives a set value with
  // interpolate and format filled.
  return Value.Decode(r);
}

// --- PredictionParameters --------------------------------------------------------------------

void PredictionParameters::Encode(JsonWriter& w) const {
  w.ObjStart();
  // A generic lambda, because the members are Opt wrappers of different types that share Set and
  // Encode.
  auto field = [&w](std::string_view key, const auto& opt) {
    // Must come before FieldStart: Opt::Encode writes nothing when unset, which would leave a bare
    // key in the object.
    if (!opt.Set) return;
    w.FieldStart(key);
    opt.Encode(w);
  };
  // The calls fix the order of keys in the output, so equal records give equal text. It is the
  // same order as the field indexes, 0 for launch_latitude up to 14 for dataset.
  field("launch_latitude", LaunchLatitude);
  field("launch_longitude", LaunchLongitude);
  field("launch_datetime", LaunchDatetime);
  field("launch_altitude", LaunchAltitude);
  field("profile", Profile);
  field("ascent_rate", AscentRate);
  field("burst_altitude", BurstAltitude);
  field("descent_rate", DescentRate);
  field("float_altitude", FloatAltitude);
  field("stop_datetime", StopDatetime);
  field("ascent_curve", AscentCurve);
  field("descent_curve", DescentCurve);
  field("interpolate", Interpolate);
  field("format", Format);
  field("dataset", Dataset);
  w.ObjEnd();
}

core::Error PredictionParameters::Decode(JsonReader& r) {
  // Defaults go in first so that the body can replace them. For {"format":"xml"}, format ends as
  // xml while interpolate keeps its default false.
  setDefaults();
  core::Error err = r.Obj([this](JsonReader& r, std::string_view key) -> core::Error {
    const int index = detail::PredictionParametersFieldIndex(key);
    // Unknown keys are accepted, but their value still has to be consumed to bring the reader to
    // the next member.
    if (index < 0) return r.Skip();
    auto read = [&r](auto& opt) {
      // Drops the default or the value of an earlier equal key before reading, so the last
      // occurrence of a key wins.
      opt.Reset();
      return opt.Decode(r);
    };
    core::Error err;
    switch (index) {
      case 0:
        err = read(LaunchLatitude);
        break;
      case 1:
        err = read(LaunchLongitude);
        break;
      case 2:
        err = read(LaunchDatetime);
        break;
      case 3:
        err = read(LaunchAltitude);
        break;
      case 4:
        err = read(Profile);
        break;
      case 5:
        err = read(AscentRate);
        break;
      case 6:
        err = read(BurstAltitude);
        break;
      case 7:
        err = read(DescentRate);
        break;
      case 8:
        err = read(FloatAltitude);
        break;
      case 9:
        err = read(StopDatetime);
        break;
      case 10:
        err = read(AscentCurve);
        break;
      case 11:
        err = read(DescentCurve);
        break;
      case 12:
        err = read(Interpolate);
        break;
      case 13:
        err = read(Format);
        break;
      // Takes index 14: negative indexes have returned above and 0 to 13 have their own cases. A
      // new index without a case would end up in Dataset.
      default:
        err = read(Dataset);
        break;
    }
    // The name comes from the table by index, so key is not needed again after the value has been
    // read.
    if (err) return WrapField(err, kPredictionParametersKeys[static_cast<size_t>(index)]);
    return {};
  });
  // No check for required fields follows, because the members are all optional and {} is a valid
  // body.
  if (err) return core::Wrap(err, "decode PredictionParameters");
  return {};
}

std::string PredictionParameters::MarshalJSON() const {
  JsonWriter w;
  w.Buffer().reserve(256);  // one allocation for the usual body
  Encode(w);
  return w.Release();
}

core::Error PredictionParameters::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

// --- PredictionResultPredictionItemTrajectoryItem --------------------------------------------

void PredictionResultPredictionItemTrajectoryItem::Encode(JsonWriter& w) const {
  // An item is written as {} whatever was read into it, so a trajectory carries just its number of
  // items through a read and a write.
  w.ObjStart();
  w.ObjEnd();
}

core::Error PredictionResultPredictionItemTrajectoryItem::Decode(JsonReader& r) {
  // The members are dropped but still parsed: the item must be an object, and a malformed value
  // such as tru inside it fails the read.
  core::Error err =
      r.Obj([](JsonReader& r, std::string_view /*key*/) -> core::Error { return r.Skip(); });
  if (err) return core::Wrap(err, "decode PredictionResultPredictionItemTrajectoryItem");
  return {};
}

std::string PredictionResultPredictionItemTrajectoryItem::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

core::Error PredictionResultPredictionItemTrajectoryItem::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

// --- PredictionResultPredictionItem ----------------------------------------------------------

void PredictionResultPredictionItem::Encode(JsonWriter& w) const {
  // Both members are required on reading, so they are written unconditionally; an empty trajectory
  // gives [] and keeps its key.
  w.ObjStart();
  w.FieldStart("stage");
  Stage.Encode(w);
  w.FieldStart("trajectory");
  w.ArrStart();
  for (const auto& item : Trajectory) item.Encode(w);
  w.ArrEnd();
  w.ObjEnd();
}

core::Error PredictionResultPredictionItem::Decode(JsonReader& r) {
  // One bit for a key that was met: 1 for stage, 2 for trajectory, in the order of the names given
  // to MissingFields at the end.
  uint32_t seen = 0;
  core::Error err = r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
    if (key == "stage") {
      seen |= 1;
      if (core::Error err = Stage.Decode(r)) return WrapField(err, "stage");
      return {};
    }
    if (key == "trajectory") {
      seen |= 2;
      // Without this, a repeated key or a record used for a second read would append to the old
      // items.
      Trajectory.clear();
      core::Error err = r.Arr([this](JsonReader& r) -> core::Error {
        PredictionResultPredictionItemTrajectoryItem item;
        if (core::Error err = item.Decode(r)) return err;
        Trajectory.push_back(item);
        return {};
      });
      if (err) return WrapField(err, "trajectory");
      return {};
    }
    return r.Skip();
  });
  // Reading errors go first, since the absence of a key is known only once the whole object has
  // been read.
  if (err) return core::Wrap(err, "decode PredictionResultPredictionItem");
  // With {"stage":"up"} seen is 1, so trajectory is reported. This error is returned without the
  // decode prefix that reading errors get.
  return MissingFields(seen, 3, {"stage", "trajectory"});
}

std::string PredictionResultPredictionItem::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

core::Error PredictionResultPredictionItem::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

// --- PredictionResultMetadata ----------------------------------------------------------------

void PredictionResultMetadata::Encode(JsonWriter& w) const {
  w.ObjStart();
  w.FieldStart("complete_datetime");
  // There is no unset state here: a metadata record that was not filled in is written with the
  // 1970 epoch.
  w.DateTime(CompleteDatetime);
  w.FieldStart("start_datetime");
  w.DateTime(StartDatetime);
  w.ObjEnd();
}

core::Error PredictionResultMetadata::Decode(JsonReader& r) {
  uint32_t seen = 0;
  core::Error err = r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
    if (key == "complete_datetime") {
      seen |= 1;
      // Reads straight into the member, which keeps its former value if the text is no timestamp.
      if (core::Error err = DecodeDateTimeRFC3339(r, &CompleteDatetime)) {
        return WrapField(err, "complete_datetime");
      }
      return {};
    }
    if (key == "start_datetime") {
      seen |= 2;
      if (core::Error err = DecodeDateTimeRFC3339(r, &StartDatetime)) {
        return WrapField(err, "start_datetime");
      }
      return {};
    }
    return r.Skip();
  });
  if (err) return core::Wrap(err, "decode PredictionResultMetadata");
  // The keys may come in either order, as their bits are simply collected; both must be there to
  // reach 3.
  return MissingFields(seen, 3, {"complete_datetime", "start_datetime"});
}

std::string PredictionResultMetadata::MarshalJSON() const {
  JsonWriter w;
  Encode(w);
  return w.Release();
}

core::Error PredictionResultMetadata::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

// --- PredictionResult ------------------------------------------------------------------------

void PredictionResult::Encode(JsonWriter& w) const {
  w.ObjStart();
  w.FieldStart("metadata");
  Metadata.Encode(w);
  w.FieldStart("prediction");
  w.ArrStart();
  for (const auto& item : Prediction) item.Encode(w);
  w.ArrEnd();
  w.ObjEnd();
}

core::Error PredictionResult::Decode(JsonReader& r) {
  uint32_t seen = 0;
  core::Error err = r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
    if (key == "metadata") {
      seen |= 1;
      if (core::Error err = Metadata.Decode(r)) return WrapField(err, "metadata");
      return {};
    }
    if (key == "prediction") {
      seen |= 2;
      // Starts the list afresh for a repeated key or a reused record.
      Prediction.clear();
      core::Error err = r.Arr([this](JsonReader& r) -> core::Error {
        PredictionResultPredictionItem item;
        if (core::Error err = item.Decode(r)) return err;
        // Moved rather than copied, as the item owns its trajectory vector. A failed item returns
        // before this and is not added, though the items before it stay in the list.
        Prediction.push_back(std::move(item));
        return {};
      });
      if (err) return WrapField(err, "prediction");
      return {};
    }
    return r.Skip();
  });
  if (err) return core::Wrap(err, "decode PredictionResult");
  return MissingFields(seen, 3, {"metadata", "prediction"});
}

std::string PredictionResult::MarshalJSON() const {
  JsonWriter w;
  w.Buffer().reserve(256);  // one allocation for the usual body
  Encode(w);
  return w.Release();
}

core::Error PredictionResult::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

// --- Error -----------------------------------------------------------------------------------

void Error::Encode(JsonWriter& w) const {
  w.ObjStart();
  w.FieldStart("message");
  w.Str(Message);
  // The key and the value are left out together. Message has no such test and is written even when
  // empty.
  if (Details.Set) {
    w.FieldStart("details");
    w.Str(Details.Value);
  }
  w.ObjEnd();
}

// Error is the API record here, while core::Error is the result that says whether reading it
// worked.
core::Error Error::Decode(JsonReader& r) {
  uint32_t seen = 0;
  core::Error err = r.Obj([&](JsonReader& r, std::string_view key) -> core::Error {
    if (key == "message") {
      seen |= 1;
      if (core::Error err = r.Str(&Message)) return WrapField(err, "message");
      return {};
    }
    if (key == "details") {
      seen |= 2;
      Details.Reset();
      if (core::Error err = Details.Decode(r)) return WrapField(err, "details");
      return {};
    }
    return r.Skip();
  });
  if (err) return core::Wrap(err, "decode Error");
  // The mask is 1, so only message is required. The name details keeps the second bit's place, but
  // its absence is not reported.
  return MissingFields(seen, 1, {"message", "details"});
}

std::string Error::MarshalJSON() const {
  JsonWriter w;
  w.Buffer().reserve(64);  // one allocation for the usual body
  Encode(w);
  return w.Release();
}

core::Error Error::UnmarshalJSON(std::string_view data) {
  JsonReader r(data);
  return Decode(r);
}

}  // namespace velmora::rest
