#include "internal/transport/rest/detail/host_value.h"

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstddef>

namespace velmora::transport::detail {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved / sub-delims: what a registered name holds besides percent-escapes. A table,
// because every request's Host goes through it.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsNameChar(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", given without the brackets.
bool ValidIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t i = 1;
    while (i < s.size() && IsHex(s[i])) ++i;
    if (i == 1 || i == s.size() || s[i] != '.' || i + 1 == s.size()) return false;
    for (++i; i < s.size(); ++i) {
      if (!IsNameChar(s[i]) && s[i] != ':') return false;
    }
    return true;
  }
  return boost::urls::parse_ipv6_address(s).has_value();
}

bool ValidPort(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ValidHostValue(std::string_view value) {
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(value.substr(1, close - 1))) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && ValidPort(rest.substr(1));
  }
  // reg-name = *( unreserved / pct-encoded / sub-delims ), which covers IPv4 addresses too, in
  // one pass with the port: every request's Host goes through here.
  size_t i = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (IsNameChar(c)) continue;
    if (c == ':') return ValidPort(value.substr(i + 1));
    if (c == '%' && i + 2 < value.size() && IsHex(value[i + 1]) && IsHex(value[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace velmora::transport::detail
