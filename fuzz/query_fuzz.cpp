// The query decoder of the prediction parameters on arbitrary query strings, as the request
// decoder runs it.
//
// The parameter object is set exactly when one of its keys occurs. A failure is the "parameters"
// query parameter's, and its error answer is a 400 with valid UTF-8 JSON. A success validates;
// written back as a query (each value percent-encoded in its shortest exact text) it decodes to
// the same record; written as JSON it carries each key's value under that key and decodes to the
// same record cut to whole seconds, so the two decoders agree.

#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/error_answer.h"
#include "fuzz/param_fields.h"
#include "fuzz/whole_seconds.h"
#include "pkg/core/datetime.h"
#include "pkg/core/strconv.h"
#include "pkg/rest/decode_request.h"
#include "pkg/rest/errors.h"
#include "pkg/rest/http_query.h"
#include "pkg/rest/query.h"

namespace velmora::fuzz {
namespace {

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// The record as a query string, one key per set field in field order.
std::string QueryOf(const rest::PredictionParameters& p) {
  std::string q;
  auto add = [&q](std::string_view key, std::string_view value) {
    if (!q.empty()) q.push_back('&');
    q.append(key);
    q.push_back('=');
    AppendEscaped(q, value);
  };
  auto number = [&](std::string_view key, const rest::OptFloat64& v) {
    if (v.Set) add(key, core::FormatFloatG(v.Value));
  };
  auto time = [&](std::string_view key, const rest::OptDateTime& v) {
    if (v.Set) add(key, core::FormatRFC3339Nano(v.Value));
  };
  auto text = [&](std::string_view key, const auto& v) {
    if (v.Set) add(key, v.Value);
  };
  number("launch_latitude", p.LaunchLatitude);
  number("launch_longitude", p.LaunchLongitude);
  time("launch_datetime", p.LaunchDatetime);
  number("launch_altitude", p.LaunchAltitude);
  if (p.Profile.Set) add("profile", p.Profile.Value.Text());
  number("ascent_rate", p.AscentRate);
  number("burst_altitude", p.BurstAltitude);
  number("descent_rate", p.DescentRate);
  number("float_altitude", p.FloatAltitude);
  time("stop_datetime", p.StopDatetime);
  text("ascent_curve", p.AscentCurve);
  text("descent_curve", p.DescentCurve);
  if (p.Interpolate.Set) add("interpolate", p.Interpolate.Value ? "true" : "false");
  if (p.Format.Set) add("format", p.Format.Value.Text());
  time("dataset", p.Dataset);
  return q;
}

core::Result<rest::PerformPredictionParams> Decode(std::string_view raw) {
  rest::Request r;
  r.raw_query = raw;
  return rest::decodePerformPredictionParams(false, r);
}

void Run(std::string_view raw) {
  const core::Result<rest::PerformPredictionParams> got = Decode(raw);
  std::vector<rest::QueryPair> pairs;
  rest::ParseQuery(raw, pairs);
  bool present = false;
  for (const rest::QueryPair& pair : pairs) present |= rest::IsPredictionParametersKey(pair.first);

  if (!got.ok()) {
    FUZZ_CHECK(present, Show(raw) + " failed without a parameter key: " + got.error().Text());
    const auto* param = core::As<rest::ParamDecodeError>(got.error());
    FUZZ_CHECK(param != nullptr && param->Name == "parameters" && param->In == "query",
               got.error().Text());
    CheckErrorAnswer(
        rest::NewParamsDecodeError("PerformPrediction", "performPrediction", got.error()), 400);
    return;
  }
  FUZZ_CHECK(got->Parameters.Set == present, Show(raw));
  if (!present) return;
  const rest::PredictionParameters& p = got->Parameters.Value;
  FUZZ_CHECK(!p.Validate(), p.Validate().Text());

  const std::string again = QueryOf(p);
  const core::Result<rest::PerformPredictionParams> back = Decode(again);
  FUZZ_CHECK(back.ok(), Show(raw) + " written " + Show(again) + ": " + back.error().Text());
  FUZZ_CHECK(back->Parameters == got->Parameters,
             Show(raw) + " written " + Show(again) + " reads back differently");

  // Each key of the query lands in the field of that name, read on its own.
  std::map<std::string, GivenValue, std::less<>> given;
  for (const rest::QueryPair& pair : pairs) {
    const std::optional<FieldKind> kind = KindOfKey(pair.first);
    if (!kind) continue;
    GivenValue& v = given[pair.first];
    auto read = [&](const auto& result) {
      FUZZ_CHECK(result.ok(), Show(pair.second) + " was accepted: " + result.error().Text());
      return *result;
    };
    switch (*kind) {
      case FieldKind::kNumber:
        v.number = read(core::ParseFloat(pair.second));
        break;
      case FieldKind::kDateTime:
        v.text = core::FormatRFC3339(read(core::ParseRFC3339(pair.second)));
        break;
      case FieldKind::kText:
        v.text = pair.second;
        break;
      case FieldKind::kBool:
        v.flag = read(core::ParseBool(pair.second));
        break;
    }
  }
  const std::string json = p.MarshalJSON();
  CheckFieldsWritten(given, json, Show(raw));
  rest::OptPredictionParameters from_json;
  const core::Error err = from_json.UnmarshalJSON(json);
  FUZZ_CHECK(!err, Show(json) + ": " + err.Text());
  rest::OptPredictionParameters want = got->Parameters;
  CutToWholeSeconds(want);
  FUZZ_CHECK(from_json == want, Show(raw) + " as JSON " + Show(json) + " reads back differently");
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size));
  return 0;
}
