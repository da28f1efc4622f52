#pragma once
// Where each value of a request lands: the JSON form of the decoded prediction parameters must
// carry every field the request gave under the same key, with the value read on its own. This
// catches a decoder that files a value under the wrong field, which round trips cannot see.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::fuzz {

enum class FieldKind { kNumber, kDateTime, kText, kBool };

// The kind of the prediction parameters' field named key, or nullopt for any other key.
std::optional<FieldKind> KindOfKey(std::string_view key);

// One value as a request gave it: number, text (for a date-time, its whole-second RFC 3339 text,
// the form the record is written in) or flag, by the field's kind.
struct GivenValue {
  double number = 0;
  std::string text;
  bool flag = false;
};

// Checks that written, the JSON form of the decoded record, is an object holding a member of
// each key of given with that value, and no other members but the defaults "interpolate"
// (false) and "format" ("json") where given has none. context names the request in a failure.
void CheckFieldsWritten(const std::map<std::string, GivenValue, std::less<>>& given,
                        std::string_view written, const std::string& context);

}  // namespace velmora::fuzz
