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
  // Whether answering r may take long (hundreds of milliseconds of computing): the HTTP layer then
  // calls ServeHTTP for it on a thread of its own for such requests, at a lower priority, so that
  // it holds up no other connection. Called before the body is read; must be cheap.
  virtual bool Lengthy(const Request& r) const {
    (void)r;
    return false;
  }
};

}  // namespace velmora::rest
