#pragma once
// RequestParser: Beast's HTTP/1 request parser, filling a ParsedRequest whose buffers a
// connection reuses for every request, so that parsing allocates nothing once they have grown.
// Besides the request itself it gathers what the layer checks in the head (the Host fields, the
// framing fields), and it asks a RequestMemory before the request's texts grow, so that their
// size counts against the memory budget.
//
// One parser reads one request; a parser and its ParsedRequest are used by one thread.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/transport/rest/detail/host_value.h"
#include "internal/transport/rest/transfer_codings.h"
#include "pkg/rest/http_headers.h"

namespace velmora::transport {

struct ParsedRequest {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1 (and for later 1.x minors)
  rest::Headers headers;
  std::string body;
  int host_fields = 0;               // number of "Host" fields
  bool host_invalid = false;         // one of them has a malformed value
  int content_length_fields = 0;     // number of "Content-Length" fields
  TransferCodings transfer_codings;  // every "Transfer-Encoding" field as one list
  // The last Host value found valid on this connection, kept across requests: a keep-alive
  // client sends the same one every time, and a comparison is cheaper than the check.
  std::string valid_host;

  // Empties everything of the request (valid_host stays) and keeps the capacity.
  void Clear() {
    method.clear();
    target.clear();
    version = 11;
    headers.Clear();
    body.clear();
    host_fields = 0;
    host_invalid = false;
    content_length_fields = 0;
    transfer_codings.Clear();
  }
  // The bytes the request's texts have allocated.
  size_t Capacity() const {
    return method.capacity() + target.capacity() + headers.Capacity() + body.capacity() +
           valid_host.capacity();
  }
};

// What a parser asks before and after the request's texts grow.
class RequestMemory {
 public:
  // True when the request may hold `more` bytes beyond what it holds now.
  virtual bool MayGrow(size_t more) = 0;
  // Counts what the request holds now; false when that is more than it may hold.
  virtual bool Recount() = 0;

 protected:
  ~RequestMemory() = default;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // out is cleared; out and memory must outlive the parser. max_body bounds the body's capacity,
  // and the sum of a chunked body's chunk sizes (more stops the parser with body_limit); Beast's
  // own body_limit is for a body framed by its length.
  RequestParser(ParsedRequest& out, RequestMemory& memory, size_t max_body)
      : out_(out), memory_(memory), max_body_(max_body), chunk_allowance_(max_body) {
    out_.Clear();
  }

  // Trailer fields may take n bytes in all (each field's name and value and 4 bytes for the
  // colon, space and line end); more stops the parser with header_limit.
  void trailer_limit(size_t n) { trailer_left_ = n; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  static error_code OutOfMemory() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = version;
    Counted(method.size() + target.size(), ec);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    // Trailer fields come after the body: they are not header fields and never frame anything,
    // so they are dropped (Beast still checks their syntax) once they are counted.
    if (is_header_done()) {
      const size_t bytes = name_string.size() + value.size() + 4;
      if (bytes > trailer_left_) {
        ec = boost::beast::http::error::header_limit;
      } else {
        trailer_left_ -= bytes;
      }
      return;
    }
    const std::string_view v(value.data(), value.size());
    switch (name) {
      case boost::beast::http::field::host:
        ++out_.host_fields;
        if (v != out_.valid_host) {
          if (detail::ValidHostValue(v)) {
            out_.valid_host.assign(v);
          } else {
            out_.host_invalid = true;
          }
        }
        break;
      case boost::beast::http::field::content_length:
        ++out_.content_length_fields;
        break;
      case boost::beast::http::field::transfer_encoding:
        out_.transfer_codings.Add(v);
        break;
      default:
        break;
    }
    out_.headers.Add({name_string.data(), name_string.size()}, v);
    Counted(name_string.size() + v.size() + kFieldOverhead, ec);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code&) override {
    // The body limit was checked against the declared length before this is called. The body
    // grows as its bytes arrive rather than by the declared length at once: a length is only a
    // claim until the bytes are there.
    expected_ = content_length ? static_cast<size_t>(*content_length) : max_body_;
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
    // Beast takes any byte inside a quoted extension value, a bare LF or CR among them, where a
    // quoted string allows no control but HTAB (RFC 9110 §5.6.4). An intermediary that ends the
    // line at such an LF would read the chunk's data elsewhere than here: a way to smuggle a
    // request. Beast has checked the rest of the syntax.
    for (char c : extensions) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        ec = boost::beast::http::error::bad_chunk_extension;
        return;
      }
    }
    // The limit of a chunked body is kept here rather than by Beast, which counts a chunk each
    // time it reads the chunk's line, and reads the line again after every read that ends inside
    // an unfinished extension: a malformed line arriving in small reads came to 413. This is
    // called once per chunk, when its line is accepted.
    if (size > chunk_allowance_) {
      ec = boost::beast::http::error::body_limit;
      return;
    }
    chunk_allowance_ -= static_cast<size_t>(size);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // The texts of the head grow with every field; they are counted against the budget once every
  // few kilobytes, which bounds what a head of many small fields can allocate before it is
  // stopped, and leaves ordinary heads without a single count until they are complete.
  static constexpr size_t kCountEvery = 16 * 1024;
  static constexpr size_t kFieldOverhead = 32;  // a field's entry in the Headers

  void Counted(size_t bytes, error_code& ec) {
    head_bytes_ += bytes;
    if (head_bytes_ < next_count_) return;
    next_count_ = head_bytes_ + kCountEvery;
    if (!memory_.Recount()) ec = OutOfMemory();
  }

  std::size_t Append(string_view piece, error_code& ec) {
    std::string& body = out_.body;
    const size_t need = body.size() + piece.size();
    if (need > body.capacity()) {
      // Doubling keeps the copies few; the declared length (or the limit) caps the last step.
      size_t grown = std::max(need, std::min(2 * body.capacity(), expected_));
      if (!memory_.MayGrow(grown - body.capacity())) {
        ec = OutOfMemory();
        return 0;
      }
      body.reserve(grown);
    }
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  ParsedRequest& out_;
  RequestMemory& memory_;
  const size_t max_body_;
  size_t chunk_allowance_;  // what the chunks that follow may still declare
  size_t expected_ = 0;     // the declared length, or the limit for a chunked body
  size_t head_bytes_ = 0;
  size_t next_count_ = kCountEvery;
  size_t trailer_left_ = 0;
};

}  // namespace velmora::transport
