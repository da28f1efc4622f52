#pragma once
// HTTPHandler: what the HTTP layer calls for every request it has read.

#include "pkg/rest/http_request.h"
#include "pkg/rest/http_response.h"

namespace velmora::rest {

class HTTPHandler {
 public:
  virtual ~HTTPHandler() = default;
  // Answers r through w; returns when the answer is complete. Called concurrently from many
  // threads (one request per call), so implementations must be safe for concurrent use. Must not
  // throw.
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) const = 0;
};

}  // namespace velmora::rest
