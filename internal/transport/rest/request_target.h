#pragma once
// The request target of an HTTP/1.x request line, split into the path and the query that the
// API server routes and decodes. Nothing is decoded here: both parts stay as sent.

#include <optional>
#include <string_view>

namespace velmora::transport {

struct RequestTarget {
  std::string_view path;   // still percent-encoded; empty for an absolute form without a path
  std::string_view query;  // the part after the first "?", without it; empty when absent
};

// Splits target. The origin form ("/p?q") is the usual one; the absolute form
// ("http://host/p?q", any scheme) and "*" are accepted as well. nullopt for anything else (an
// empty or relative target, a malformed scheme). The parts point into target.
std::optional<RequestTarget> SplitTarget(std::string_view target);

}  // namespace velmora::transport
