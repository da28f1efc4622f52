#pragma once
// The head of an answer as libcurl hands it over: one raw line per call of the header callback,
// line break included, the status line of each answer in the exchange (interim answers and
// redirects too) before its fields. The client reads the status and the fields of the last head
// from these lines.
//
// Pure functions, safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::httpclient::detail {

// The status line of a raw header line ("HTTP/1.1 404 Not Found\r\n" gives "404 Not Found",
// "HTTP/2 404 \r\n" gives "404 Not Found"), or nothing when the line is no status line.
std::optional<std::string> StatusLineOf(std::string_view header);

// The field of a raw header line ("Content-Range: bytes 0-9/100\r\n" gives {"content-range",
// "bytes 0-9/100"}), or nothing when the line is no header field.
std::optional<std::pair<std::string, std::string>> HeaderFieldOf(std::string_view header);

// The standard reason phrase of an HTTP status code ("Not Found"), or "" when it has none.
std::string_view ReasonPhrase(int code);

}  // namespace velmora::httpclient::detail
