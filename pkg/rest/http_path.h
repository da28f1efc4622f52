#pragma once
// Request paths: percent-escape checks, the canonical escaped form, and the path the router
// matches. The standard encoding of a path escapes, as "%XY" with upper-case digits, every byte
// but letters, digits and "-._~$&+,/:;=@".

#include <optional>
#include <string>
#include <string_view>

namespace velmora::rest {

// True when every "%" in path is followed by two hexadecimal digits.
bool ValidPathEscapes(std::string_view path);

// The canonical escaped form of a path as sent: every "%XY" naming an unreserved byte (letters,
// digits, "-", ".", "_", "~") becomes that byte, every other "%XY" is written with upper-case
// digits, everything else is kept. nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> canonicalEscapedPath(std::string_view path);

// The path to route for a request path as sent (still escaped).
struct RoutePath {
  std::string_view elem;  // points into the input or into the caller's scratch string
  bool escaped = false;   // elem still holds percent-escapes
};

// When the path as sent is the standard encoding of its decoded form, the decoded path is routed;
// otherwise its canonical escaped form is, so that "%2F" never turns into a separator while a
// needless "%70" still reaches its route. scratch holds the texts elem may point into.
RoutePath ResolveRoutePath(std::string_view path, std::string& scratch);

}  // namespace velmora::rest
