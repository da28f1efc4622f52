// The JSON readers and writers of the API records on arbitrary bytes: the prediction parameters
// (read as the request decoder reads a body), the prediction result and the error body.
//
// A record that decodes was valid JSON: the generic skipper accepts the same bytes and stops
// where the decoder stopped, and each field of the parameters lands under its own key. Written
// back, it is strict JSON that decodes to the same record
// (date-times cut to whole seconds, the writer's form) and is written the same way again, with
// the same validation verdict for the parameters.

#include <map>
#include <string>

#include "fuzz/check.h"
#include "fuzz/param_fields.h"
#include "fuzz/whole_seconds.h"
#include "pkg/core/datetime.h"
#include "pkg/rest/json_reader.h"
#include "pkg/rest/schema.h"
#include "tests/support/json_value.h"

namespace velmora::fuzz {
namespace {

using rest::JsonReader;

void canonical(rest::OptPredictionParameters& p) { CutToWholeSeconds(p); }
void canonical(rest::PredictionResult& r) { CutToWholeSeconds(r); }
void canonical(rest::Error&) {}

std::string marshal(const rest::OptPredictionParameters& p) { return p.MarshalJSON(); }
template <class R>
std::string marshal(const R& r) {
  return r.MarshalJSON();
}

std::string validation(const rest::OptPredictionParameters& p) { return p.Value.Validate().Text(); }
template <class R>
std::string validation(const R& r) {
  return r.Validate().Text();
}
std::string validation(const rest::Error&) { return ""; }

template <class R>
void CheckRecord(std::string_view body, std::string_view what) {
  JsonReader reader(body);
  R rec;
  if (rec.Decode(reader)) return;
  JsonReader skipper(body);
  const core::Error skipped = skipper.Skip();
  FUZZ_CHECK(!skipped && skipper.Offset() == reader.Offset(),
             std::string(what) + " decoded from " + Show(body) + " that the skipper reads " +
                 (skipped ? "as " + skipped.Text() : "to " + std::to_string(skipper.Offset())));

  const std::string written = marshal(rec);
  std::string why;
  FUZZ_CHECK(support::JsonValue::Parse(written, &why).has_value(),
             why + " in " + Show(written) + " from " + Show(body));
  JsonReader again(written);
  R back;
  const core::Error err = back.Decode(again);
  FUZZ_CHECK(!err, std::string(what) + " written " + Show(written) + ": " + err.Text());
  FUZZ_CHECK(again.AtEnd(), Show(written));
  FUZZ_CHECK(marshal(back) == written, Show(marshal(back)) + " after " + Show(written));
  FUZZ_CHECK(validation(back) == validation(rec), validation(back) + " after " + validation(rec));
  R want = rec;
  canonical(want);
  FUZZ_CHECK(back == want, std::string(what) + " from " + Show(body) + " written " + Show(written) +
                               " reads back differently");
}

// Where a strict JSON parser sees the members of a body that decoded, the record's JSON form
// carries each of its fields under the same key with the same value (the last of repeated keys).
void CheckFieldsLanded(std::string_view body, const rest::OptPredictionParameters& p) {
  const auto doc = support::JsonValue::Parse(body);
  if (!doc || !doc->IsObject())
    return;  // valid only to the service's own reader (a lone surrogate)
  std::map<std::string, GivenValue, std::less<>> given;
  for (const auto& [key, value] : doc->Members()) {
    const std::optional<FieldKind> kind = KindOfKey(key);
    if (!kind) continue;
    GivenValue& v = given[key];
    v = GivenValue{};
    switch (*kind) {
      case FieldKind::kNumber:
        v.number = value.AsNumber();
        break;
      case FieldKind::kDateTime: {
        const core::Result<core::DateTime> t = core::ParseRFC3339(value.Text());
        FUZZ_CHECK(t.ok(), Show(value.Text()) + " was accepted: " + t.error().Text());
        v.text = core::FormatRFC3339(*t);
        break;
      }
      case FieldKind::kText:
        v.text = value.Text();
        break;
      case FieldKind::kBool:
        v.flag = value.AsBool();
        break;
    }
  }
  CheckFieldsWritten(given, p.MarshalJSON(), Show(body));
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view body = fuzz::AsText(data, size);
  {
    // As the request decoder reads a body.
    rest::JsonReader reader(body);
    rest::OptPredictionParameters p;
    if (core::Error err = p.Decode(reader)) {
      FUZZ_CHECK(err.Text().starts_with("decode PredictionParameters: "), err.Text());
    } else {
      fuzz::CheckFieldsLanded(body.substr(0, reader.Offset()), p);
    }
  }
  fuzz::CheckRecord<rest::OptPredictionParameters>(body, "PredictionParameters");
  fuzz::CheckRecord<rest::PredictionResult>(body, "PredictionResult");
  fuzz::CheckRecord<rest::Error>(body, "Error");
  return 0;
}
