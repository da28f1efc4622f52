/*
 * Parses JSON text by recursive descent into a tree of JsonValue nodes and offers lookups on the
 * result. Parse runs a temporary JsonParser, whose Document reads one value and then insists that
 * only whitespace follows. Value picks a reader by the first character, and Array and Object call
 * back into Value for their children. The readers share the cursor pos_ and, on failure, record a
 * reason through Fail and return false, which each caller passes straight up, so pos_ still marks
 * where parsing stopped when Document builds the message.
 */
#include "tests/support/json_value.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace velmora::support {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Leading space is skipped by Value, trailing space here. The text "1 2" fails with "trailing
  // text at offset 2". error may be null when the caller doesn't want the reason.
  std::optional<JsonValue> Document(std::string* error) {
    JsonValue v;
    bool ok = Value(v, 0);
    if (ok) {
      SkipSpace();
      if (pos_ != s_.size()) ok = Fail("trailing text");
    }
    if (!ok) {
      if (error != nullptr) *error = error_ + " at offset " + std::to_string(pos_);
      return std::nullopt;
    }
    return v;
  }

 private:
  // Bounds the recursion, and so the stack, on deeply nested input. The outermost value has depth
  // 0 and each array or object adds one.
  static constexpr int kMaxDepth = 256;

  // Keeps the first reason and returns false, so that readers can report and leave in one
  // statement.
  bool Fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // Near the end of the text substr gives a shorter view, which fails the comparison without
    // reading past the end. What follows the word is left to the caller: "nullx" fails later as
    // trailing text.
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end");
    switch (s_[pos_]) {
      case 'n':
        v.type_ = JsonValue::Type::kNull;
        return Literal("null");
      case 't':
        v.type_ = JsonValue::Type::kBool;
        v.bool_ = true;
        return Literal("true");
      case 'f':
        v.type_ = JsonValue::Type::kBool;
        v.bool_ = false;
        return Literal("false");
      case '"':
        v.type_ = JsonValue::Type::kString;
        return String(v.text_);
      case '[':
        return Array(v, depth);
      case '{':
        return Object(v, depth);
      default:
        // Any other character lands here too, so a stray symbol is reported as "invalid value".
        return Number(v);
    }
  }

  bool Array(JsonValue& v, int depth) {
    v.type_ = JsonValue::Type::kArray;
    ++pos_;
    SkipSpace();
    // The empty array is accepted only here. After a comma the loop demands another value, so
    // "[1,]" fails at offset 3.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!Value(item, depth + 1)) return false;
      v.items_.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end");
      // The cursor moves before the check, so the reported offset is one past the unexpected
      // character.
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return Fail("expected ',' or ']'");
    }
  }

  bool Object(JsonValue& v, int depth) {
    v.type_ = JsonValue::Type::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Also rejects a trailing comma, since '}' can't start a name.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a member name");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      // Members keep their text order and repeated names are all stored; Find returns the first of
      // them.
      v.members_.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end");
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return Fail("expected ',' or '}'");
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand because strtod accepts more, such as hexadecimal, "inf" or a
  // leading '+'.
  bool Number(JsonValue& v) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid value");
    // A leading zero ends the integer part, so in "012" only "0" is read and the rest makes the
    // caller fail.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid fraction");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail("invalid exponent");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    v.type_ = JsonValue::Type::kNumber;
    // The spelling is kept beside the double, which can't hold every integer: 9007199254740993
    // becomes 9007199254740992 in number_. The copy also gives strtod the terminating null that a
    // string_view lacks.
    v.text_ = std::string(s_.substr(start, pos_ - start));
    v.number_ = std::strtod(v.text_.c_str(), nullptr);
    return true;
  }

  // Shifts in four bits per digit, accepting either case: "00e9" yields 0xE9. On success the
  // cursor stands after the fourth digit.
  bool Hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which String ensures. For example,
  // 0xE9 takes the two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to out without clearing it, so callers pass an empty string. On success the cursor is
  // past the closing quote.
  bool String(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters. They are copied unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Fail("lone surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// The parser holds only a view of text during this call; the strings in the result are copies.
std::optional<JsonValue> JsonValue::Parse(std::string_view text, std::string* error) {
  return JsonParser(text).Document(error);
}

// A linear scan. The pointer refers into this value's own members, so it must not outlive them. A
// parsed value that isn't an object has no members and gives null.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::vector<std::string> JsonValue::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const Member& m : members_) keys.push_back(m.first);
  return keys;
}

// The type check matters because numbers fill text_ as well. A missing member, one of another type
// and an empty string all give the same empty result; use Find to tell them apart.
std::string JsonValue::StringAt(std::string_view key) const {
  const JsonValue* v = Find(key);
  return v != nullptr && v->IsString() ? v->text_ : std::string();
}

}  // namespace velmora::support
