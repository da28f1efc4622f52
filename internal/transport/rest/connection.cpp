#include "internal/transport/rest/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/rest/http_path.h"

namespace velmora::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// Buffer capacity a connection keeps between requests; more is released after the request.
constexpr size_t kKeptCapacity = 64 * 1024;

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

// The failure text of a body that could not be read to its end.
core::Error BodyReadError(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return core::New("unexpected EOF");
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return core::New("malformed chunked encoding");
  }
  return core::New(ec.message());
}

// The status refusing a request whose head could not be parsed.
int RefusalStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// True when the comma-separated list holds token, compared without regard to case.
bool ContainsTokenFold(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (rest::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Connection::Connection(tcp::socket socket, const rest::HTTPHandler& handler,
                       const ConnectionLimits& limits, ConnectionRegistry& registry)
    : socket_(std::move(socket)),
      registration_(registry, socket_),
      handler_(handler),
      limits_(limits),
      // Large enough for a complete header block plus the start of what follows it.
      buffer_(limits.max_header_bytes + kReadChunk) {}

asio::awaitable<void> Connection::Serve() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (!co_await ReadHead()) co_return;
    if (!co_await ReadBody()) co_return;
    if (!co_await Answer()) co_return;
    ReleaseLargeBuffers();
  }
}

asio::awaitable<bool> Connection::ReadHead() {
  // Between requests the connection may stay quiet for the idle limit; the request limit runs
  // from the first byte of the request on.
  if (buffer_.size() == 0) {
    registration_.ExpireAfter(limits_.idle_timeout);
    // Not through ReadMore: this read starts nearly every request, and a nested coroutine costs a
    // frame per call. The buffer is empty, so there is room for a whole chunk.
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  registration_.ExpireAfter(limits_.request_timeout);

  parser_.emplace(req_);
  parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
  parser_->body_limit(limits_.max_body_bytes);
  for (;;) {
    boost::system::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (!ec && parser_->is_header_done()) break;
    if (ec && ec != http::error::need_more) {
      co_await Refuse(RefusalStatus(ec));
      co_return false;
    }
    if (boost::system::error_code rec = co_await ReadMore()) {
      if (rec == http::error::buffer_overflow) co_await Refuse(431);
      co_return false;  // a head cut short gets no answer
    }
  }

  if (int status = CheckHead()) {
    co_await Refuse(status);
    co_return false;
  }
  co_return true;
}

int Connection::CheckHead() {
  if (req_.version < 10 || req_.version > 19) return 505;
  std::optional<RequestTarget> target = SplitTarget(req_.target);
  if (!target || !rest::ValidPathEscapes(target->path)) return 400;
  if ((req_.version >= 11 && req_.host_fields != 1) || req_.host_fields > 1) return 400;
  target_ = *target;
  return 0;
}

asio::awaitable<bool> Connection::ReadBody() {
  if (int status = FrameBody()) {
    co_await Refuse(status);
    co_return false;
  }
  body_failure_ = {};
  if (parser_->is_done()) co_return true;

  if (framing_.expect_continue && buffer_.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    registration_.ExpireAfter(limits_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
    if (ec) co_return false;
    registration_.ExpireAfter(limits_.request_timeout);
  }

  // Only a body over the limit is refused by the layer; any other failure is the handler's to
  // report.
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_done()) co_return true;
      if (ec == http::error::body_limit) {
        co_await Refuse(413);
        co_return false;
      }
      if (ec && ec != http::error::need_more) {
        body_failure_ = BodyReadError(ec);
        co_return true;
      }
      if (!ec && used > 0) continue;
    }
    boost::system::error_code rec = co_await ReadMore();
    if (rec == asio::error::eof) {
      boost::system::error_code eec;
      parser_->put_eof(eec);
      if (!eec && parser_->is_done()) co_return true;
      body_failure_ = BodyReadError(eec ? eec : rec);
      co_return true;
    }
    if (rec) co_return false;
  }
}

int Connection::FrameBody() {
  framing_.declared_length =
      parser_->chunked() ? -1 : static_cast<int64_t>(parser_->content_length().value_or(0));
  framing_.present = framing_.declared_length != 0;
  framing_.expect_continue = false;
  if (std::optional<std::string_view> expect = req_.headers.Get("Expect")) {
    if (!ContainsTokenFold(*expect, "100-continue")) return 417;
    framing_.expect_continue = req_.version >= 11 && framing_.present;
  }
  return 0;
}

asio::awaitable<bool> Connection::Answer() {
  answer_.Reset(req_.method == "HEAD");
  CollectedBody body(req_.body, body_failure_);
  rest::Request view;
  view.method = req_.method;
  view.target = req_.target;
  view.path = target_.path;
  view.raw_query = target_.query;
  view.header = &req_.headers;
  view.content_length = framing_.declared_length;
  view.body = framing_.present ? &body : nullptr;
  try {
    handler_.ServeHTTP(answer_, view);
  } catch (const std::exception& e) {
    // Handlers do not throw; should one do so anyway, its connection ends and nothing else.
    std::string line = std::string("http: handler failed: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return false;
  }

  const bool keep_alive = parser_->keep_alive() && !body_failure_ && !answer_.close_requested();
  answer_.Finish(!keep_alive, keep_alive && req_.version == 10);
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
  const std::string answer = PlainAnswer(status);
  registration_.ExpireAfter(limits_.write_timeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(answer), kUseTuple);
  if (ec) co_return;
  co_await Close();
}

asio::awaitable<boost::system::error_code> Connection::ReadMore() {
  const size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  if (room == 0) co_return http::error::buffer_overflow;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUseTuple);
  if (!ec) buffer_.commit(n);
  co_return ec;
}

void Connection::ReleaseLargeBuffers() {
  if (req_.body.capacity() > kKeptCapacity) std::string().swap(req_.body);
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kReadChunk) buffer_.shrink_to_fit();
}

asio::awaitable<void> ServeConnection(tcp::socket socket, const rest::HTTPHandler& handler,
                                      const ConnectionLimits& limits,
                                      ConnectionRegistry& registry) {
  Connection conn(std::move(socket), handler, limits, registry);
  co_await conn.Serve();
}

}  // namespace velmora::transport
