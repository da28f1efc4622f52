/*
 * Cuts a request target into path and query by position alone. An absolute form first loses its
 * scheme and authority, after which it shares the split at "?" with the origin form.
 */
#include "internal/transport/rest/request_target.h"

#include <cstddef>

namespace velmora::transport {
namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool ValidScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestTarget> SplitTarget(std::string_view target) {
  if (target == "*") return RequestTarget{target, {}};
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  if (rest[0] != '/') {
    const size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || !ValidScheme(rest.substr(0, scheme_end))) {
      return std::nullopt;
    }
    rest.remove_prefix(scheme_end + 3);
    const size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return RequestTarget{rest, {}};
  return RequestTarget{rest.substr(0, q), rest.substr(q + 1)};
}

}  // namespace velmora::transport
