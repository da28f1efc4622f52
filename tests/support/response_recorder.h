#pragma once
// ResponseRecorder: an in-memory rest::ResponseWriter for tests of handlers, keeping the status,
// header fields and body for the test to read. Header fields are snapshotted when the status is
// written, so a test sees what an HTTP layer would have sent.
//
// Like any response writer it serves one request on one thread.

#include <string>
#include <string_view>

#include "pkg/rest/http_response.h"

namespace velmora::support {

class ResponseRecorder final : public rest::ResponseWriter {
 public:
  rest::Headers& Header() override { return headers; }
  // The first status wins; later calls are ignored but counted.
  void WriteHeader(int status) override;
  // Writes status 200 first when no status was written. Fails with "broken pipe" (appending
  // nothing) while fail_writes is set.
  core::Error Write(std::string_view data) override;

  rest::Headers headers;  // as the handler sets them
  rest::Headers sent;     // as they were when the status was written
  int code = 0;
  // Explicit and implicit (first Write) status writes: a handler writes one status per request.
  int write_header_calls = 0;
  std::string body;
  bool fail_writes = false;
};

}  // namespace velmora::support
