#include "pkg/rest/json_writer.h"

#include <array>
#include <cmath>
#include <utility>

#include "pkg/core/strconv.h"
#include "pkg/rest/detail/json_scan.h"

namespace velmora::rest {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy, 1: escape as \u00XX, otherwise the letter after the backslash.
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

void AppendQuoted(std::string& buf, std::string_view s) {
  buf.reserve(buf.size() + s.size() + 2);
  buf.push_back('"');
  size_t i = 0;
  for (;;) {
    const size_t stop = detail::FindStringStop(s, i);
    buf.append(s.data() + i, stop - i);
    if (stop == s.size()) break;
    const auto c = static_cast<unsigned char>(s[stop]);
    const char e = kEscape[c];
    if (e == 1) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      buf.append(u, sizeof u);
    } else {
      const char esc[2] = {'\\', e};
      buf.append(esc, sizeof esc);
    }
    i = stop + 1;
  }
  buf.push_back('"');
}

}  // namespace

void JsonWriter::Comma() {
  if (depth_ == 0) return;
  if (NeedComma()) {
    buf_.push_back(',');
  } else {
    SetNeedComma(true);
  }
}

bool JsonWriter::NeedComma() const {
  int level = depth_ - 1;
  if (level < 64) return (inline_bits_ >> level) & 1;
  level -= 64;
  return (overflow_[level / 64] >> (level % 64)) & 1;
}

void JsonWriter::SetNeedComma(bool v) {
  int level = depth_ - 1;
  uint64_t* word;
  if (level < 64) {
    word = &inline_bits_;
  } else {
    level -= 64;
    word = &overflow_[level / 64];
    level %= 64;
  }
  const uint64_t bit = uint64_t{1} << level;
  *word = v ? (*word | bit) : (*word & ~bit);
}

void JsonWriter::Push() {
  ++depth_;
  if (depth_ > 64 && static_cast<size_t>(depth_ - 65) / 64 >= overflow_.size()) {
    overflow_.push_back(0);
  }
  SetNeedComma(false);
}

void JsonWriter::Pop() {
  if (depth_ > 0) --depth_;
}

void JsonWriter::ObjStart() {
  Comma();
  buf_.push_back('{');
  Push();
}

void JsonWriter::ObjEnd() {
  Pop();
  buf_.push_back('}');
}

void JsonWriter::ArrStart() {
  Comma();
  buf_.push_back('[');
  Push();
}

void JsonWriter::ArrEnd() {
  Pop();
  buf_.push_back(']');
}

void JsonWriter::FieldStart(std::string_view key) {
  Comma();
  AppendQuoted(buf_, key);
  buf_.push_back(':');
  // The member's value follows the colon without a comma.
  if (depth_ > 0) SetNeedComma(false);
}

void JsonWriter::Str(std::string_view s) {
  Comma();
  AppendQuoted(buf_, s);
}

void JsonWriter::Float64(double v) {
  Comma();
  if (!std::isfinite(v)) {
    buf_.append("null");
    return;
  }
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    core::AppendFloatFixed(buf_, v);
    return;
  }
  // Exponent form, "1e+21" / "1e-07"; a two-digit negative exponent with a leading zero is
  // shortened to one digit ("1e-7"), the way browsers print such numbers.
  std::string g = core::FormatFloatG(v);
  const size_t n = g.size();
  if (n >= 4 && g[n - 4] == 'e' && g[n - 3] == '-' && g[n - 2] == '0') {
    g.erase(n - 2, 1);
  }
  buf_.append(g);
}

void JsonWriter::Bool(bool v) {
  Comma();
  buf_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  Comma();
  buf_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  Comma();
  buf_.append(json);
}

void JsonWriter::DateTime(const core::DateTime& t) {
  Comma();
  buf_.push_back('"');
  core::AppendRFC3339(buf_, t);
  buf_.push_back('"');
}

std::string JsonWriter::Release() {
  std::string out = std::move(buf_);
  Reset();
  return out;
}

void JsonWriter::Reset() {
  buf_.clear();
  inline_bits_ = 0;
  overflow_.clear();
  depth_ = 0;
}

}  // namespace velmora::rest
