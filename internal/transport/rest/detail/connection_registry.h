#pragma once
// ConnectionRegistry: the open connections of one io_context with the deadline of what each is
// doing (waiting for a request, reading one, writing an answer), and the sweeper that closes those
// whose deadline has passed. Closing the socket cancels the connection's pending read or write, so
// its coroutine sees the error and ends by itself; the sweeper never touches anything else.
//
// A registry, its entries and its sweeper belong to one io_context and are used on its thread
// only. The registry must outlive every entry and the sweeper.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace velmora::transport::detail {

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in the registry: registered for as long as the entry lives. The socket
  // is not owned and must outlive the entry (a connection declares its entry after its socket).
  class Entry {
   public:
    Entry(ConnectionRegistry& registry, boost::asio::ip::tcp::socket& socket);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The socket is closed by the sweeper once d has passed from now, unless called again first.
    void ExpireAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

   private:
    friend class ConnectionRegistry;
    ConnectionRegistry& registry_;
    boost::asio::ip::tcp::socket& socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Closes the sockets of the entries whose deadline is at or before now.
  void CloseExpired(Clock::time_point now);

 private:
  void Add(Entry* e);
  void Remove(Entry* e);

  Entry* head_ = nullptr;  // an intrusive list: registering a connection allocates nothing
};

// Closes the expired connections of registry every interval, on the calling coroutine's
// executor, until that executor stops. Checking a few times a second is precise enough for limits
// of seconds.
boost::asio::awaitable<void> Sweep(ConnectionRegistry& registry,
                                   std::chrono::milliseconds interval);

}  // namespace velmora::transport::detail
