#pragma once
// The view of one HTTP request that the HTTP layer hands to the API server.
//
// The HTTP layer owns every byte the view points at; they stay valid while the server handles the
// request (the call of Server::ServeHTTP) and not a moment longer. A request is handled on one
// thread at a time; nothing here is synchronized.

#include <cstdint>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/rest/http_headers.h"

namespace velmora::rest {

// Source of the request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, or the failure that prevented reading it (a malformed chunk, a connection cut
  // short). The view stays valid for the rest of the request.
  virtual core::Result<std::string_view> ReadAll() = 0;
};

struct Request {
  std::string_view method;     // as sent, case preserved ("POST")
  std::string_view target;     // the request target as sent
  std::string_view path;       // the path of the target, still percent-encoded as sent
  std::string_view raw_query;  // the part after "?", without it; empty when absent
  const Headers* header = nullptr;
  // The declared length of the body: the value of "Content-Length", 0 when the request declares
  // no body at all, -1 when the length is not known in advance (a chunked body).
  int64_t content_length = 0;
  BodyReader* body = nullptr;  // nullptr: the request has no body to read
  core::Context ctx;           // the request context

  // The first value of the named header, or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const {
    return header != nullptr ? header->Get(name) : std::nullopt;
  }
};

}  // namespace velmora::rest
