/*
 * Keeps connections in an intrusive doubly linked list and closes the sockets whose deadline has
 * passed. An Entry links itself on construction and unlinks on destruction, while Sweep checks the
 * whole list once per interval.
 */
#include "internal/transport/rest/detail/connection_registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::transport::detail {

namespace asio = boost::asio;

ConnectionRegistry::Entry::Entry(ConnectionRegistry& registry, asio::ip::tcp::socket& socket)
    : registry_(registry), socket_(socket) {
  registry_.Add(this);
}

ConnectionRegistry::Entry::~Entry() { registry_.Remove(this); }

void ConnectionRegistry::Add(Entry* e) {
  e->prev_ = nullptr;
  e->next_ = head_;
  if (head_ != nullptr) head_->prev_ = e;
  head_ = e;
}

void ConnectionRegistry::Remove(Entry* e) {
  if (e->prev_ != nullptr) e->prev_->next_ = e->next_;
  if (e->next_ != nullptr) e->next_->prev_ = e->prev_;
  if (head_ == e) head_ = e->next_;
  e->prev_ = e->next_ = nullptr;
}

void ConnectionRegistry::CloseExpired(Clock::time_point now) {
  for (Entry* e = head_; e != nullptr; e = e->next_) {
    // A closed socket's entry stays linked until its destructor runs, hence the is_open test.
    // Closing makes pending operations complete with an error, but not inside this call, so the
    // list holds still during the walk.
    if (e->deadline_ <= now && e->socket_.is_open()) {
      boost::system::error_code ignored;
      e->socket_.close(ignored);
    }
  }
}

asio::awaitable<void> Sweep(ConnectionRegistry& registry, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A deadline can be overrun by about one interval.
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    registry.CloseExpired(ConnectionRegistry::Clock::now());
  }
}

}  // namespace velmora::transport::detail
