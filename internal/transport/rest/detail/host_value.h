#pragma once
// The syntax of a Host field value, RFC 9110 §7.2 with RFC 3986's host and port: a registered
// name or IPv4 address, or an IP literal in brackets, then optionally ":" and decimal digits. An
// empty value is valid (a target without an authority). User information ("u@h"), paths, white
// space and bytes outside ASCII are not.

#include <string_view>

namespace velmora::transport::detail {

// True when value is a valid Host field value.
bool ValidHostValue(std::string_view value);

}  // namespace velmora::transport::detail
