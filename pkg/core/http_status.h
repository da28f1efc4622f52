#pragma once
// The standard reason phrases of HTTP status codes, as Go's net/http.StatusText gives them.
// Shared by the HTTP server's answers and the download client's status lines.

#include <string_view>

namespace velmora::core {

// The reason phrase of status as the HTTP standards write it ("Not Implemented"), or an empty
// text for a code that has none.
std::string_view StatusText(int status);

}  // namespace velmora::core
