#pragma once
// Connection: one HTTP/1.x connection, an object that owns its socket, its read buffer and the
// request and answer records it reuses from one request to the next. A coroutine serves it in
// cycles of three phases (read the head, read the body, answer) until the peer leaves, an error
// or a time limit ends it, or an answer closes it; in between the connection stays open for the
// next request (keep-alive), which may already be waiting in the buffer (pipelining). A refusal
// by the layer itself (a malformed head, a body over the limit) is answered and closes the
// connection; errors on a connection end that connection and nothing else.
//
// A connection belongs to the thread of its io_context. Nothing in it is shared with other
// threads except the handler, which must be safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/transport/rest/answer_writer.h"
#include "internal/transport/rest/connection_registry.h"
#include "internal/transport/rest/request_parser.h"
#include "internal/transport/rest/request_target.h"
#include "pkg/core/error.h"
#include "pkg/rest/http_handler.h"

namespace velmora::transport {

// Bounds on what one connection may send and how long it may take.
struct ConnectionLimits {
  // Request line and header block; larger ones are answered 431.
  size_t max_header_bytes = (1 << 20) + 4096;
  // Request body; larger ones are answered 413.
  size_t max_body_bytes = 1 << 20;
  // A connection that sends nothing for this long (before a request starts) is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request whose header and body are not complete this long after its first byte is closed.
  std::chrono::milliseconds request_timeout{30'000};
  // An answer that cannot be written within this long is abandoned with its connection.
  std::chrono::milliseconds write_timeout{30'000};
};

class Connection {
 public:
  // handler, limits and registry are not owned and must outlive the connection.
  Connection(boost::asio::ip::tcp::socket socket, const rest::HTTPHandler& handler,
             const ConnectionLimits& limits, ConnectionRegistry& registry);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests one after the other until the connection ends. The connection must outlive
  // the coroutine; its socket is closed when the connection is destroyed, if not before.
  boost::asio::awaitable<void> Serve();

 private:
  // How the current request's body is delimited, as its head declares it.
  struct BodyFraming {
    bool present = false;          // a body follows the head
    int64_t declared_length = 0;   // the Content-Length; -1 when chunked
    bool expect_continue = false;  // the peer waits for "100 Continue" before it sends the body
  };

  // Each phase returns true when the request goes on to the next phase and false when the
  // connection has ended: refused and closed, closed after its last answer, or lost (the peer
  // left, a time limit struck, a write failed), in which case nobody is left to answer.

  // Waits for a request, parses its head and checks it.
  boost::asio::awaitable<bool> ReadHead();
  // Settles the body's framing, asks for the body when the peer waits to be asked, and reads it
  // whole. A body that cannot be read to its end is not refused here: the handler gets the
  // failure when it reads the body, and the connection closes after the answer.
  boost::asio::awaitable<bool> ReadBody();
  // Hands the request to the handler and writes its answer.
  boost::asio::awaitable<bool> Answer();
  // Ends the connection after its last answer so that the peer still receives that answer.
  boost::asio::awaitable<void> Close();
  // Answers with a short plain-text refusal of the layer itself, then closes.
  boost::asio::awaitable<void> Refuse(int status);

  // The status refusing a parsed head, or 0 when the request is served; splits its target.
  int CheckHead();
  // The status refusing the request for its body's framing or expectation, or 0; fills framing_.
  int FrameBody();
  // Reads more input into buffer_; the error when the connection ended (end of stream, failure,
  // time limit) or the buffer is full (buffer_overflow).
  boost::asio::awaitable<boost::system::error_code> ReadMore();
  // Lets go of buffers a large request left behind, which an idle connection should not keep.
  void ReleaseLargeBuffers();

  boost::asio::ip::tcp::socket socket_;
  ConnectionRegistry::Entry registration_;  // after socket_, which it refers to
  const rest::HTTPHandler& handler_;
  const ConnectionLimits& limits_;
  boost::beast::flat_buffer buffer_;

  // The current request; reset by each ReadHead.
  ParsedRequest req_;
  std::optional<RequestParser> parser_;  // Beast's parsers read one message each
  RequestTarget target_;                 // points into req_
  BodyFraming framing_;
  core::Error body_failure_;  // why the body could not be read to its end, if it could not
  AnswerWriter answer_;
};

// Serves socket on a Connection of its own until the connection ends. handler, limits and
// registry must outlive the coroutine.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const rest::HTTPHandler& handler,
                                             const ConnectionLimits& limits,
                                             ConnectionRegistry& registry);

}  // namespace velmora::transport
