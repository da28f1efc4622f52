#include "internal/transport/rest/detail/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::transport::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Step = RequestReader::Step;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The body as the handler reads it: the bytes the connection collected, or the failure that
// stopped the collection.
class CollectedBody final : public rest::BodyReader {
 public:
  CollectedBody(const std::string& bytes, const core::Error& failure)
      : bytes_(bytes), failure_(failure) {}
  core::Result<std::string_view> ReadAll() override {
    if (failure_) return failure_;
    return std::string_view(bytes_);
  }

 private:
  const std::string& bytes_;
  const core::Error& failure_;
};

}  // namespace

Connection::Connection(tcp::socket socket, const ConnectionParts& parts)
    : socket_(std::move(socket)),
      registration_(parts.registry, socket_),
      handler_(parts.handler),
      lengthy_(parts.lengthy),
      metrics_(parts.metrics),
      limits_(parts.limits),
      reader_(parts.limits, parts.budget, &parts.stash) {}

asio::awaitable<void> Connection::Serve() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (!co_await ReadHead()) co_return;
    if (!co_await ReadBody()) co_return;
    if (!co_await Answer()) co_return;
    reader_.FinishRequest();
  }
}

asio::awaitable<bool> Connection::ReadHead() {
  if (!reader_.HasInput()) {
    // Between requests the connection may stay quiet for the idle limit. Its first bytes are read
    // into a small array of its own, so that it takes a read buffer only once bytes are there.
    // A read rather than a wait for readiness: asio arms the descriptor again for every wait (an
    // epoll_ctl per request), while a read is performed when the reactor reports it ready. (Inline,
    // not a coroutine of its own: this starts nearly every request, and asio keeps only two spare
    // coroutine frames per thread.)
    registration_.ExpireAfter(limits_.idle_timeout);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(first_bytes_), kUseTuple);
    if (ec) co_return false;
    const asio::mutable_buffer room = reader_.PrepareInput();
    if (room.size() < n) {
      co_await Refuse(reader_.refusal());
      co_return false;
    }
    std::memcpy(room.data(), first_bytes_.data(), n);
    reader_.CommitInput(n);
  }
  // The request limit runs from the first byte of the request on.
  registration_.ExpireAfter(limits_.request_timeout);
  reader_.StartRequest();
  for (;;) {
    const Step step = reader_.ParseHead();
    if (step == Step::kReady) co_return true;
    if (step == Step::kRefused) {
      co_await Refuse(reader_.refusal());
      co_return false;
    }
    if (boost::system::error_code ec = co_await ReadMore()) {
      if (ec == http::error::buffer_overflow) co_await Refuse(reader_.refusal());
      co_return false;  // a head cut short gets no answer
    }
  }
}

asio::awaitable<bool> Connection::ReadBody() {
  if (reader_.framing().expect_continue && !reader_.HasInput() && !reader_.BodyComplete()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    registration_.ExpireAfter(limits_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
    if (ec) co_return false;
    registration_.ExpireAfter(limits_.request_timeout);
  }
  for (;;) {
    Step step = reader_.ParseBody();
    if (step == Step::kNeedMore) {
      boost::system::error_code ec = co_await ReadMore();
      if (ec == asio::error::eof) {
        step = reader_.EndOfInput();
      } else if (ec == http::error::buffer_overflow) {
        step = Step::kRefused;
      } else if (ec) {
        co_return false;
      } else {
        continue;
      }
    }
    if (step == Step::kReady) co_return true;
    co_await Refuse(reader_.refusal());
    co_return false;
  }
}

asio::awaitable<bool> Connection::Answer() {
  const ParsedRequest& req = reader_.request();
  const BodyFraming& framing = reader_.framing();
  answer_.Reset(req.method == "HEAD");
  CollectedBody body(req.body, reader_.body_failure());
  rest::Request view;
  view.method = req.method;
  view.target = req.target;
  view.path = reader_.target().path;
  view.raw_query = reader_.target().query;
  view.header = &req.headers;
  view.content_length = framing.declared_length;
  view.body = framing.present ? &body : nullptr;
  const auto started = std::chrono::steady_clock::now();
  try {
    if (handler_.Lengthy(view)) {
      // The coroutine resumes on this worker once the handler has answered there.
      co_await asio::co_spawn(
          lengthy_,
          [&]() -> asio::awaitable<void> {
            handler_.ServeHTTP(answer_, view);
            co_return;
          },
          asio::use_awaitable);
    } else {
      handler_.ServeHTTP(answer_, view);
    }
  } catch (const std::exception& e) {
    // Handlers do not throw; should one do so anyway, its connection ends and nothing else.
    std::string line = std::string("http: handler failed: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return false;
  }

  if (metrics_ != nullptr) {
    metrics_->Request(metrics::RouteOf(view.path), answer_.status(),
                      std::chrono::steady_clock::now() - started);
  }
  const bool keep_alive = reader_.KeepAlive() && !answer_.close_requested();
  answer_.Finish(!keep_alive, keep_alive && req.version == 10);
  registration_.ExpireAfter(limits_.write_timeout);
  auto [ec, n] = co_await asio::async_write(socket_, answer_.Buffers(), kUseTuple);
  if (ec) co_return false;
  if (!keep_alive) {
    co_await Close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::Close() {
  // The sending side is shut first and what the peer still sends is drained for a moment, because
  // closing a socket with unread input resets the connection and may destroy the answer in
  // flight.
  reader_.ReleaseAll();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  registration_.ExpireAfter(std::chrono::seconds(2));
  char sink[4096];
  size_t drained = 0;
  while (drained < (4u << 20)) {
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
    drained += got;
  }
  socket_.close(ignored);
}

asio::awaitable<void> Connection::Refuse(int status) {
  reader_.ReleaseAll();
  const std::string answer = PlainAnswer(status);
  registration_.ExpireAfter(limits_.write_timeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(answer), kUseTuple);
  if (ec) co_return;
  co_await Close();
}

asio::awaitable<boost::system::error_code> Connection::ReadMore() {
  asio::mutable_buffer room = reader_.PrepareInput();
  if (room.size() == 0) co_return http::error::buffer_overflow;
  auto [ec, n] = co_await socket_.async_read_some(room, kUseTuple);
  if (!ec) reader_.CommitInput(n);
  co_return ec;
}

asio::awaitable<void> ServeConnection(tcp::socket socket, ConnectionParts parts) {
  if (parts.metrics != nullptr) parts.metrics->ConnectionOpened();
  {
    Connection conn(std::move(socket), parts);
    co_await conn.Serve();
  }
  if (parts.metrics != nullptr) parts.metrics->ConnectionClosed();
}

}  // namespace velmora::transport::detail
