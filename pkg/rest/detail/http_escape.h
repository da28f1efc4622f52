#pragma once
// Percent-escapes as URLs write them, shared by the path and the query-string decoders.

namespace velmora::rest::detail {

// The value of one hexadecimal digit, or -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velmora::rest::detail
