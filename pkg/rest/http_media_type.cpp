#include "pkg/rest/http_media_type.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::rest {
namespace {

bool IsTSpecial(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

// Length of the white-space character at the front of s, or 0: one with Unicode's White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), in UTF-8.
size_t SpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char t = b(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (size_t n = SpaceLen(s)) s.remove_prefix(n);
  return s;
}

// Length of the Unicode white-space character that ends s, or 0.
size_t TrailingSpaceLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceLen(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A quoted string or a token; ok is false when neither is there (value empty and rest == v).
struct Value {
  std::string text;
  std::string_view rest;
};

Value ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {std::move(buf), v.substr(i + 1)};
    // A backslash before anything but a special character is taken literally, as browsers send
    // Windows paths unescaped.
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      buf.push_back(v[i + 1]);
      ++i;
      continue;
    }
    if (r == '\r' || r == '\n') return {"", v};
    buf.push_back(r);
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string key, value;
  std::string_view rest;
  bool ok = false;
};

Param ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {};
  rest = TrimLeftSpace(rest.substr(1));
  auto [key, after_key] = ConsumeToken(rest);
  if (key.empty()) return {};
  rest = TrimLeftSpace(after_key);
  if (rest.empty() || rest[0] != '=') return {};
  rest = TrimLeftSpace(rest.substr(1));
  Value value = ConsumeValue(rest);
  if (value.text.empty() && value.rest.size() == rest.size()) return {};
  Param p;
  p.key.assign(key);
  for (char& c : p.key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  p.value = std::move(value.text);
  p.rest = value.rest;
  p.ok = true;
  return p;
}

core::Error CheckMediaType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return core::New("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return core::New("mime: expected slash after first token");
  auto [subtype, rest2] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return core::New("mime: expected token after slash");
  if (!rest2.empty()) return core::New("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

core::Result<std::string> ParseMediaType(std::string_view v) {
  std::string_view base = v.substr(0, v.find(';'));
  std::string type(TrimSpace(base));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (core::Error err = CheckMediaType(type)) return err;

  // Parameters are only checked: the service reads none of them.
  std::vector<std::pair<std::string, std::string>> seen;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    if (!p.ok) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      return core::New("mime: invalid media parameter");
    }
    for (const auto& [key, value] : seen) {
      // Repeating a parameter with the same value is harmless; a different value is ambiguous.
      if (key == p.key && value != p.value) return core::New("mime: duplicate parameter name");
    }
    seen.emplace_back(std::move(p.key), std::move(p.value));
    v = p.rest;
  }
  return type;
}

}  // namespace velmora::rest
