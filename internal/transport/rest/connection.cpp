#include "internal/transport/rest/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/transport/rest/answer_writer.h"
#include "internal/transport/rest/request_parser.h"
#include "pkg/core/error.h"
#include "pkg/rest/http_path.h"

namespace velmora::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// Buffer capacity a connection keeps between requests; more is released after the request.
constexpr size_t kKeptCapacity = 64 * 1024;

class Connection {
 public:
  Connection(tcp::socket socket, ConnectionRegistry& registry)
      : socket(std::move(socket)), registry_(registry) {
    registry_.Add(this);
  }
  ~Connection() { registry_.Remove(this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void ExpireAfter(std::chrono::milliseconds d) { deadline = Clock::now() + d; }

  tcp::socket socket;
  Clock::time_point deadline = Clock::time_point::max();
  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  ConnectionRegistry& registry_;
};

void ConnectionRegistry::Add(Connection* c) {
  c->prev = nullptr;
  c->next = head_;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  ++size_;
}

void ConnectionRegistry::Remove(Connection* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  c->prev = c->next = nullptr;
  --size_;
}

void ConnectionRegistry::CloseExpired(Clock::time_point now) {
  for (Connection* c = head_; c != nullptr; c = c->next) {
    if (c->deadline <= now && c->socket.is_open()) {
      boost::system::error_code ignored;
      // Cancels the pending read or write: the connection's coroutine sees the error and ends.
      c->socket.close(ignored);
    }
  }
}

asio::awaitable<void> Sweep(ConnectionRegistry& registry, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    registry.CloseExpired(Clock::now());
  }
}

namespace {

// The body as the pipeline reads it: the bytes the connection collected, or the failure that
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

struct TargetParts {
  std::string_view path;
  std::string_view query;
};

// Splits a request target into its path and query. Origin form ("/p?q") is the usual one;
// absolute form ("http://host/p?q") and "*" are accepted as well. nullopt for anything else.
std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (target == "*") return TargetParts{target, {}};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (size_t i = 0; i < scheme_end; ++i) {
      char c = rest[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return TargetParts{rest, {}};
  return TargetParts{rest.substr(0, q), rest.substr(q + 1)};
}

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

// Closes a connection after its last answer so that the peer still receives that answer: the
// sending side is shut first and what the peer still sends is drained for a moment, because
// closing a socket with unread input resets the connection and may destroy the answer in flight.
asio::awaitable<void> LingerAndClose(Connection& conn) {
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.ExpireAfter(std::chrono::seconds(2));
  char sink[4096];
  size_t drained = 0;
  while (drained < (4u << 20)) {
    auto [rec, got] = co_await conn.socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (rec) break;
    drained += got;
  }
  conn.socket.close(ignored);
}

// A short plain-text refusal of the layer itself, then the end of the connection.
asio::awaitable<void> RefuseAndClose(Connection& conn, const ConnectionLimits& limits, int status) {
  std::string answer = PlainAnswer(status);
  conn.ExpireAfter(limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(answer), kUseTuple);
  (void)n;
  if (ec) co_return;
  co_await LingerAndClose(conn);
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const rest::HTTPHandler& handler,
                                      const ConnectionLimits& limits,
                                      ConnectionRegistry& registry) {
  Connection conn(std::move(socket), registry);
  boost::system::error_code ignored;
  conn.socket.set_option(tcp::no_delay(true), ignored);

  // Large enough for a complete header block plus the start of what follows it.
  boost::beast::flat_buffer buffer(limits.max_header_bytes + kReadChunk);
  ParsedRequest req;
  AnswerWriter answer;

  // Reads more input into buffer; the error when the connection ended (end of stream, failure,
  // time limit) or the buffer is full.
  auto read_more = [&]() -> asio::awaitable<boost::system::error_code> {
    size_t room = std::min(kReadChunk, buffer.max_size() - buffer.size());
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(room), kUseTuple);
    if (!ec) buffer.commit(n);
    co_return ec;
  };

  for (;;) {
    // Between requests the connection may stay quiet for the idle limit; the request limit runs
    // from the first byte of the request on.
    if (buffer.size() == 0) {
      conn.ExpireAfter(limits.idle_timeout);
      // The read every request starts with, written out rather than through read_more: it is the
      // hot path, and a nested coroutine costs a frame per call.
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadChunk), kUseTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    conn.ExpireAfter(limits.request_timeout);

    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);

    // The head.
    for (;;) {
      boost::system::error_code ec;
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        co_await RefuseAndClose(conn, limits, RefusalStatus(ec));
        co_return;
      }
      if (auto rec = co_await read_more()) {
        if (rec == http::error::buffer_overflow) co_await RefuseAndClose(conn, limits, 431);
        co_return;  // a head cut short gets no answer
      }
    }

    if (req.version < 10 || req.version > 19) {
      co_await RefuseAndClose(conn, limits, 505);
      co_return;
    }
    std::optional<TargetParts> target = SplitTarget(req.target);
    if (!target || !rest::ValidPathEscapes(target->path) ||
        (req.version >= 11 && req.host_fields != 1) || req.host_fields > 1) {
      co_await RefuseAndClose(conn, limits, 400);
      co_return;
    }
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    bool expect_continue = false;
    if (std::optional<std::string_view> expect = req.headers.Get("Expect")) {
      if (!ContainsTokenFold(*expect, "100-continue")) {
        co_await RefuseAndClose(conn, limits, 417);
        co_return;
      }
      expect_continue = req.version >= 11 && has_body;
    }

    // The body, read whole before the handler runs. A failure here is the handler's to report;
    // only a body over the limit is refused by the layer.
    core::Error body_failure;
    if (!parser.is_done()) {
      if (expect_continue && buffer.size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        conn.ExpireAfter(limits.write_timeout);
        auto [wec, wn] =
            co_await asio::async_write(conn.socket, asio::buffer(kContinue), kUseTuple);
        (void)wn;
        if (wec) co_return;
        conn.ExpireAfter(limits.request_timeout);
      }
      parser.eager(true);
      for (;;) {
        if (buffer.size() > 0) {
          boost::system::error_code ec;
          size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
          if (!ec && parser.is_done()) break;
          if (ec == http::error::body_limit) {
            co_await RefuseAndClose(conn, limits, 413);
            co_return;
          }
          if (ec && ec != http::error::need_more) {
            body_failure = BodyReadError(ec);
            break;
          }
          if (!ec && used > 0) continue;
        }
        boost::system::error_code rec = co_await read_more();
        if (rec == asio::error::eof) {
          boost::system::error_code eec;
          parser.put_eof(eec);
          if (!eec && parser.is_done()) break;
          body_failure = BodyReadError(eec ? eec : rec);
          break;
        }
        if (rec) co_return;  // closed by a time limit or failed: nobody to answer
      }
    }

    // The answer.
    const bool head = req.method == "HEAD";
    answer.Reset(head);
    rest::Request view;
    view.method = req.method;
    view.target = req.target;
    view.path = target->path;
    view.raw_query = target->query;
    view.header = &req.headers;
    if (parser.chunked()) {
      view.content_length = -1;
    } else {
      view.content_length = static_cast<int64_t>(parser.content_length().value_or(0));
    }
    CollectedBody body(req.body, body_failure);
    view.body = has_body ? &body : nullptr;
    try {
      handler.ServeHTTP(answer, view);
    } catch (const std::exception& e) {
      // Handlers do not throw; should one do so anyway, its connection ends and nothing else.
      std::string line = std::string("http: handler failed: ") + e.what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      co_return;
    }
    const bool keep_alive = parser.keep_alive() && !body_failure && !answer.close_requested();
    answer.Finish(!keep_alive, keep_alive && req.version == 10);
    conn.ExpireAfter(limits.write_timeout);
    auto [wec, wn] = co_await asio::async_write(conn.socket, answer.Buffers(), kUseTuple);
    (void)wn;
    if (wec) co_return;
    if (!keep_alive) {
      co_await LingerAndClose(conn);
      co_return;
    }
    // A large request leaves large buffers behind; an idle connection should not keep them.
    if (req.body.capacity() > kKeptCapacity) std::string().swap(req.body);
    if (buffer.capacity() > kKeptCapacity && buffer.size() <= kReadChunk) buffer.shrink_to_fit();
  }
}

}  // namespace velmora::transport
