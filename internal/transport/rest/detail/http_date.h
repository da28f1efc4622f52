#pragma once
// The "Date" header value of answers, in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").

#include <ctime>
#include <string_view>

namespace velmora::transport::detail {

// The date text for the current second, formatted at most once per second and thread. The view
// is valid on the calling thread until its next call.
std::string_view HTTPDateNow();

// The date text for t (seconds since the epoch) into buf, which must hold 29 characters.
void FormatHTTPDate(std::time_t t, char* buf);

}  // namespace velmora::transport::detail
