#pragma once
// ResponseRecorder: an in-memory ResponseWriter for tests of handlers, in the manner of Go's
// httptest.ResponseRecorder. Header fields are snapshotted when the status is written.

#include <string>

#include "pkg/rest/http_response.h"

namespace velmora::rest {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int status) override {
    ++write_header_calls;
    if (code != 0) return;
    code = status;
    sent.Clear();
    headers.ForEach([&](std::string_view k, std::string_view v) { sent.Add(k, v); });
  }
  core::Error Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    if (fail_writes) return core::New("broken pipe");
    body.append(data);
    return {};
  }

  Headers headers;  // as the handler sets them
  Headers sent;     // as they were when the status was written
  int code = 0;
  int write_header_calls = 0;
  std::string body;
  bool fail_writes = false;
};

}  // namespace velmora::rest
