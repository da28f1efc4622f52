#pragma once
// Status codes at the HTTP edge: the reason phrases (core's table) and which answers carry a body.

#include <string_view>

#include "pkg/core/http_status.h"

namespace velmora::rest {

using core::StatusText;

// True when an answer with this status may carry a body (not 1xx, 204 or 304).
inline bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace velmora::rest
