#pragma once
// A tiny raw HTTP/1.1 client for tests: it sends exactly the bytes a test gives it (so tests can
// send malformed, pipelined or partial requests) and parses what comes back without tidying it.
//
//   auto c = support::RawHttpConnection::Dial(port);
//   ASSERT_TRUE(c.ok()) << c.error().Text();
//   (*c)->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto res = (*c)->ReadResponse();
//   ASSERT_TRUE(res.ok()) << res.error().Text();
//   EXPECT_EQ(res->status, 404);
//
// A connection is used by one thread; the destructor closes its socket.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/result.h"

namespace velmora::support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of the named header (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of the named header.
  std::vector<std::string> Headers(std::string_view name) const;
};

class RawHttpConnection {
 public:
  // Connects to host:port over TCP (IPv4 or IPv6 literal).
  static core::Result<std::unique_ptr<RawHttpConnection>> Dial(int port,
                                                               std::string host = "127.0.0.1");
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  // Writes all of bytes. Fails when the peer has gone.
  core::Error Send(std::string_view bytes);
  // Closes the sending side; the peer reads end of stream.
  void ShutdownWrite();

  // Reads one answer: status line, fields, and a body framed by Content-Length or chunked, or
  // no body for 1xx, 204, 304 and when head_request. Without framing the body runs to the end of
  // the stream. Fails on a timeout, a malformed answer or the end of the stream before an answer.
  core::Result<HttpResponse> ReadResponse(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head_request = false);

  // True when the peer closes the connection (end of stream or reset) within timeout and sends
  // nothing more before that.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Bytes received but not yet consumed by ReadResponse.
  const std::string& Pending() const { return buf_; }

 private:
  explicit RawHttpConnection(int fd) : fd_(fd) {}
  // Appends what arrives within the deadline; false on timeout, end of stream or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection: sends request, reads one answer.
core::Result<HttpResponse> RoundTrip(int port, std::string_view request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request text: method, target, the given fields (each "Name: value"), then "Host" and, with a
// body, "Content-Length" unless a field already frames it.
std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& fields = {}, std::string_view body = {},
                         bool with_length = true);

}  // namespace velmora::support
