#pragma once
// One HTTP/1.x connection: a coroutine that reads requests (keep-alive and pipelining), hands
// each to the handler and writes its answer, and the per-thread registry whose sweeper enforces
// the connections' time limits.
//
// A connection, its registry and its io_context belong to one thread; nothing here is shared
// between threads except the handler, which must be safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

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

class Connection;

// The connections of one io_context with their deadlines. A sweeper coroutine closes those whose
// deadline has passed; checking a few times a second is precise enough for limits of seconds.
class ConnectionRegistry {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  void Add(Connection* c);
  void Remove(Connection* c);
  // Closes the sockets of the connections whose deadline is at or before now.
  void CloseExpired(std::chrono::steady_clock::time_point now);
  size_t size() const { return size_; }

 private:
  Connection* head_ = nullptr;
  size_t size_ = 0;
};

// Closes expired connections of registry every interval, on the calling coroutine's executor.
boost::asio::awaitable<void> Sweep(ConnectionRegistry& registry,
                                   std::chrono::milliseconds interval);

// Serves the connection until the peer leaves, an error or a time limit ends it, or the answer
// says "Connection: close". handler and registry must outlive the coroutine.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const rest::HTTPHandler& handler,
                                             const ConnectionLimits& limits,
                                             ConnectionRegistry& registry);

}  // namespace velmora::transport
