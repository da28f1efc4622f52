#include "pkg/httpclient/detail/header_lines.h"

#include <algorithm>
#include <cctype>

#include "pkg/core/http_status.h"

namespace velmora::httpclient::detail {

std::optional<std::pair<std::string, std::string>> HeaderFieldOf(std::string_view header) {
  const size_t colon = header.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string name(header.substr(0, colon));
  for (char& c : name) {
    if (c == ' ' || c == '\t') return std::nullopt;  // no field name holds white space
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view value = header.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return std::make_pair(std::move(name), std::string(value));
}

std::optional<std::string> StatusLineOf(std::string_view header) {
  if (!header.starts_with("HTTP/")) return std::nullopt;
  while (!header.empty() && (header.back() == '\r' || header.back() == '\n')) {
    header.remove_suffix(1);
  }
  const size_t sp = header.find(' ');
  const std::string_view proto = header.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : header.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (proto.starts_with("HTTP/1")) return std::string(rest);
  // HTTP/2 and later carry no reason phrase; libcurl writes the code alone.
  const std::string_view code = rest.substr(0, rest.find(' '));
  std::string line(code);
  if (code.size() == 3 &&
      std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int value = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    const std::string_view phrase = ReasonPhrase(value);
    if (!phrase.empty()) line.append(" ").append(phrase);
  }
  return line;
}

std::string_view ReasonPhrase(int code) { return core::StatusText(code); }

}  // namespace velmora::httpclient::detail
