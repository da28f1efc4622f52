#include "pkg/rest/http_path.h"

#include "pkg/rest/detail/http_escape.h"

namespace velmora::rest {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Whether the standard path encoding writes c as an escape.
bool PathNeedsEscape(unsigned char c) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;  // "?" and everything outside the reserved and unreserved sets
  }
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// True when path (as sent) equals the standard encoding of decoded.
bool IsStandardEncoding(std::string_view path, std::string_view decoded) {
  size_t j = 0;
  for (unsigned char c : decoded) {
    if (PathNeedsEscape(c)) {
      if (j + 3 > path.size() || path[j] != '%' || path[j + 1] != kUpperHex[c >> 4] ||
          path[j + 2] != kUpperHex[c & 15]) {
        return false;
      }
      j += 3;
    } else {
      if (j >= path.size() || static_cast<unsigned char>(path[j]) != c) return false;
      ++j;
    }
  }
  return j == path.size();
}

}  // namespace

bool ValidPathEscapes(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size() || detail::HexValue(path[i + 1]) < 0 ||
        detail::HexValue(path[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> canonicalEscapedPath(std::string_view path) {
  bool rewrite = false;
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = detail::HexValue(path[i + 1]), lo = detail::HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto lower = [](char c) { return c >= 'a' && c <= 'f'; };
    if (lower(path[i + 1]) || lower(path[i + 2]) ||
        IsUnreserved(static_cast<unsigned char>(hi * 16 + lo))) {
      rewrite = true;
    }
  }
  if (!rewrite) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    auto byte = static_cast<unsigned char>(detail::HexValue(path[i + 1]) * 16 +
                                           detail::HexValue(path[i + 2]));
    if (IsUnreserved(byte)) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 15]);
    }
    i += 2;
  }
  return out;
}

RoutePath ResolveRoutePath(std::string_view path, std::string& scratch) {
  bool plain = true;
  for (unsigned char c : path) {
    if (c == '%' || PathNeedsEscape(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return {path, false};  // the usual case: nothing to decode or compare

  scratch.clear();
  scratch.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && detail::HexValue(path[i + 1]) >= 0 &&
        detail::HexValue(path[i + 2]) >= 0) {
      scratch.push_back(
          static_cast<char>(detail::HexValue(path[i + 1]) * 16 + detail::HexValue(path[i + 2])));
      i += 2;
    } else {
      scratch.push_back(path[i]);
    }
  }
  if (IsStandardEncoding(path, scratch)) return {scratch, false};
  std::optional<std::string> canonical = canonicalEscapedPath(path);
  if (!canonical) return {scratch, false};
  scratch = std::move(*canonical);
  return {scratch, scratch.find('%') != std::string::npos};
}

}  // namespace velmora::rest
