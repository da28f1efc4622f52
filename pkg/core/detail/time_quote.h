#pragma once
// The quoting used in the texts of duration and date-time errors: '"' and '\' backslash-escaped,
// every byte below 0x20 or from 0x80 as \xNN ("1µ" → "1\xc2\xb5"), DEL and the rest as they are;
// unlike Quote no \n or \u forms, so that such texts stay plain ASCII. Internal to pkg/core.

#include <string>
#include <string_view>

namespace velmora::core::detail {

inline void AppendTimeQuote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

inline std::string TimeQuote(std::string_view s) {
  std::string out;
  AppendTimeQuote(out, s);
  return out;
}

}  // namespace velmora::core::detail
