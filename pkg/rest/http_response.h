#pragma once
// ResponseWriter: how the API server answers a request, whatever carries the answer (the HTTP
// layer's AnswerWriter, a test's recorder).
//
// Set headers through Header(), then call WriteHeader once with the status, then Write the body.
// A Write without WriteHeader answers 200; a second WriteHeader is ignored. Headers changed after
// WriteHeader no longer reach the caller. A writer serves one request on one thread; it is not
// safe for concurrent use.

#include <string_view>

#include "pkg/core/error.h"
#include "pkg/rest/http_headers.h"

namespace velmora::rest {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Returns the failure when the bytes cannot be delivered.
  virtual core::Error Write(std::string_view data) = 0;
};

}  // namespace velmora::rest
