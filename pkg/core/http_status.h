#pragma once
// The reason phrases of the registered HTTP status codes and 418 "I'm a teapot", with the earlier
// RFCs' names where RFC 9110 renamed a code (413 "Request Entity Too Large", 422 "Unprocessable
// Entity"). Shared by the HTTP server's answers and the download client's status lines.

#include <string_view>

namespace velmora::core {

// The reason phrase of status as the HTTP standards write it ("Not Implemented"), or an empty
// text for a code that has none.
std::string_view StatusText(int status);

}  // namespace velmora::core
