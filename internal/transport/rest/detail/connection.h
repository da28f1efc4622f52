#pragma once
// Connection: one HTTP/1.x connection, an object that owns its socket, its request reader and the
// answer writer it reuses from one request to the next. A coroutine serves it in cycles of three
// phases (read the head, read the body, answer) until the peer leaves, an error or a time limit
// ends it, or an answer closes it; in between the connection stays open for the next request
// (keep-alive), which may already be waiting in the buffer (pipelining). While it waits for a
// request with nothing buffered it holds no read buffer. A refusal by the layer itself (a
// malformed head, a body over the limit, the memory budget spent) is answered and closes the
// connection; errors on a connection end that connection and nothing else.
//
// A connection belongs to the thread of its io_context. Nothing in it is shared with other
// threads except the handler, which must be safe for concurrent use, and the memory budget.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/pkg/metrics/metrics.h"
#include "internal/transport/rest/buffer_stash.h"
#include "internal/transport/rest/detail/answer_writer.h"
#include "internal/transport/rest/detail/connection_registry.h"
#include "internal/transport/rest/memory_budget.h"
#include "internal/transport/rest/request_reader.h"
#include "pkg/rest/http_handler.h"

namespace velmora::transport::detail {

// What a listener gives each connection. Nothing is owned; everything outlives the connection.
struct ConnectionParts {
  const rest::HTTPHandler& handler;
  const ConnectionLimits& limits;
  MemoryBudget& budget;          // shared by every connection of the listener
  ConnectionRegistry& registry;  // the connections of this worker and their deadlines
  BufferStash& stash;            // the spare read buffers of this worker
  // Where the handler answers the requests it calls lengthy (rest::HTTPHandler::Lengthy).
  boost::asio::io_context& lengthy;
  metrics::Metrics* metrics = nullptr;  // nullptr: nothing counted
};

class Connection {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const ConnectionParts& parts);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests one after the other until the connection ends. The connection must outlive
  // the coroutine; its socket is closed when the connection is destroyed, if not before.
  boost::asio::awaitable<void> Serve();

 private:
  // Each phase returns true when the request goes on to the next phase and false when the
  // connection has ended: refused and closed, closed after its last answer, or lost (the peer
  // left, a time limit struck, a write failed), in which case nobody is left to answer.

  // Waits for a request, parses its head and checks it.
  boost::asio::awaitable<bool> ReadHead();
  // Asks for the body when the peer waits to be asked, and reads it whole. A body that cannot be
  // read to its end is not refused here: the handler gets the failure when it reads the body,
  // and the connection closes after the answer.
  boost::asio::awaitable<bool> ReadBody();
  // Hands the request to the handler and writes its answer.
  boost::asio::awaitable<bool> Answer();
  // Ends the connection after its last answer so that the peer still receives that answer.
  boost::asio::awaitable<void> Close();
  // Answers with a short plain-text refusal of the layer itself, then closes.
  boost::asio::awaitable<void> Refuse(int status);

  // Reads more input into the reader's buffer; the error when the connection ended (end of
  // stream, failure, time limit) or the reader may not buffer more (buffer_overflow, with its
  // refusal()).
  boost::asio::awaitable<boost::system::error_code> ReadMore();

  boost::asio::ip::tcp::socket socket_;
  ConnectionRegistry::Entry registration_;  // after socket_, which it refers to
  const rest::HTTPHandler& handler_;
  boost::asio::io_context& lengthy_;
  metrics::Metrics* const metrics_;
  const ConnectionLimits& limits_;
  RequestReader reader_;
  AnswerWriter answer_;
  // Where a request's first bytes land while the connection waits between requests, so that an
  // idle connection holds no read buffer; they move into one as soon as they are there.
  std::array<char, 1024> first_bytes_;
};

// Serves socket on a Connection of its own until the connection ends. The parts must outlive the
// coroutine.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionParts parts);

}  // namespace velmora::transport::detail
