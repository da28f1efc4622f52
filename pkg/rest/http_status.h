#pragma once
// The standard reason phrases of HTTP status codes.

#include <string_view>

namespace velmora::rest {

// The reason phrase of status as the HTTP standards write it ("Not Implemented"), or an empty
// text for a code that has none.
std::string_view StatusText(int status);

// True when an answer with this status may carry a body (not 1xx, 204 or 304).
inline bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace velmora::rest
