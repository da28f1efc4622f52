#pragma once
// JsonValue: a small JSON document model for tests that read what the service writes (log lines,
// response bodies). Objects keep their members in the order written, so tests can check key
// order; numbers keep their text as well as their value, so tests can compare exact forms.
//
// Strict RFC 8259 parsing of one complete document; nothing here is tuned for speed. A JsonValue
// is an immutable value once parsed: safe to read from several threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::support {

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  // The value of text, which must hold exactly one JSON value (surrounding white space allowed).
  // nullopt when it does not; error, when given, then receives the reason and byte offset.
  static std::optional<JsonValue> Parse(std::string_view text, std::string* error = nullptr);

  JsonValue() = default;  // null

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }

  // The accessors below return a neutral value (false, 0, "", empty) for a value of another type,
  // so a test fails on the comparison that follows rather than by crashing.
  bool AsBool() const { return type_ == Type::kBool && bool_; }
  double AsNumber() const { return type_ == Type::kNumber ? number_ : 0; }
  // A number's text as written ("86400", "1.5e3"), or a string's decoded text.
  const std::string& Text() const { return text_; }
  const std::vector<JsonValue>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }

  // The first member named key of an object, or nullptr.
  const JsonValue* Find(std::string_view key) const;
  // The member names of an object, in order.
  std::vector<std::string> Keys() const;

  // The string member key, or "" when absent or not a string.
  std::string StringAt(std::string_view key) const;

 private:
  friend class JsonParser;
  Type type_ = Type::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

}  // namespace velmora::support
