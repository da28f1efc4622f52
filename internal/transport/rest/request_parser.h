#pragma once
// RequestParser: Beast's HTTP/1 request parser, filling a ParsedRequest whose buffers a
// connection reuses for every request, so that parsing allocates nothing once they have grown.
//
// One parser reads one request; a parser and its ParsedRequest are used by one thread.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "pkg/rest/http_headers.h"

namespace velmora::transport {

struct ParsedRequest {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  rest::Headers headers;
  std::string body;
  int host_fields = 0;  // number of "Host" fields

  // Empties everything and keeps the capacity.
  void Clear() {
    method.clear();
    target.clear();
    version = 11;
    headers.Clear();
    body.clear();
    host_fields = 0;
  }
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // out is cleared and must outlive the parser.
  explicit RequestParser(ParsedRequest& out) : out_(out) { out_.Clear(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override {
    if (name == boost::beast::http::field::host) ++out_.host_fields;
    out_.headers.Add({name_string.data(), name_string.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code&) override {
    // The body limit was checked against the declared length before this is called.
    if (content_length) out_.body.reserve(static_cast<size_t>(*content_length));
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  ParsedRequest& out_;
};

}  // namespace velmora::transport
