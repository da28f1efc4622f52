#pragma once
// The router's own answers: the standard not-found answer and the default answer to a routed
// path with a method it does not serve.

#include <string_view>

#include "pkg/rest/http_request.h"
#include "pkg/rest/http_response.h"

namespace velmora::rest {

// 404 with "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and the body
// "404 page not found\n".
void NotFound(ResponseWriter& w, const Request& r);

// OPTIONS: 204 with "Access-Control-Allow-Methods: <allowed>" and
// "Access-Control-Allow-Headers: Content-Type". Any other method: 405 with "Allow: <allowed>".
// Neither has a body.
void defaultMethodNotAllowed(ResponseWriter& w, const Request& r, std::string_view allowed);

}  // namespace velmora::rest
