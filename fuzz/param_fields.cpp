#include "fuzz/param_fields.h"

#include "fuzz/check.h"
#include "pkg/rest/schema.h"
#include "tests/support/json_value.h"

namespace velmora::fuzz {

std::optional<FieldKind> KindOfKey(std::string_view key) {
  if (key == "launch_datetime" || key == "stop_datetime" || key == "dataset") {
    return FieldKind::kDateTime;
  }
  if (key == "profile" || key == "format" || key == "ascent_curve" || key == "descent_curve") {
    return FieldKind::kText;
  }
  if (key == "interpolate") return FieldKind::kBool;
  for (std::string_view k : rest::kPredictionParametersKeys) {
    if (k == key) return FieldKind::kNumber;
  }
  return std::nullopt;
}

void CheckFieldsWritten(const std::map<std::string, GivenValue, std::less<>>& given,
                        std::string_view written, const std::string& context) {
  std::string why;
  const auto doc = support::JsonValue::Parse(written, &why);
  FUZZ_CHECK(doc && doc->IsObject(), why + " in " + Show(written));
  for (const auto& [key, value] : doc->Members()) {
    const std::optional<FieldKind> kind = KindOfKey(key);
    FUZZ_CHECK(kind.has_value(), "unknown key " + Show(key) + " in " + Show(written));
    const auto it = given.find(key);
    if (it == given.end()) {
      const bool is_default = (key == "interpolate" && value.IsBool() && !value.AsBool()) ||
                              (key == "format" && value.IsString() && value.Text() == "json");
      FUZZ_CHECK(is_default, Show(key) + " written as " + Show(written) + " for " + context);
      continue;
    }
    const GivenValue& want = it->second;
    bool same = false;
    switch (*kind) {
      case FieldKind::kNumber:
        same = value.IsNumber() && value.AsNumber() == want.number;
        break;
      case FieldKind::kDateTime:
      case FieldKind::kText:
        same = value.IsString() && value.Text() == want.text;
        break;
      case FieldKind::kBool:
        same = value.IsBool() && value.AsBool() == want.flag;
        break;
    }
    FUZZ_CHECK(same, Show(key) + " in " + Show(written) + " for " + context);
  }
  for (const auto& [key, value] : given) {
    FUZZ_CHECK(doc->Find(key) != nullptr,
               Show(key) + " missing in " + Show(written) + " for " + context);
  }
}

}  // namespace velmora::fuzz
