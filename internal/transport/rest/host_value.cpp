#include "internal/transport/rest/host_value.h"

#include <boost/url/ipv6_address.hpp>
#include <cstddef>

namespace velmora::transport {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// reg-name = *( unreserved / pct-encoded / sub-delims ), which covers IPv4 addresses too.
bool ValidRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", given without the brackets.
bool ValidIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t i = 1;
    while (i < s.size() && IsHex(s[i])) ++i;
    if (i == 1 || i == s.size() || s[i] != '.' || i + 1 == s.size()) return false;
    for (++i; i < s.size(); ++i) {
      if (!IsUnreserved(s[i]) && !IsSubDelim(s[i]) && s[i] != ':') return false;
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
  std::string_view port;
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(value.substr(1, close - 1))) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    return ValidPort(port);
  }
  const size_t colon = value.find(':');
  if (colon != std::string_view::npos) port = value.substr(colon + 1);
  return ValidRegName(value.substr(0, colon)) && ValidPort(port);
}

}  // namespace velmora::transport
