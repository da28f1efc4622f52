#pragma once
// AnswerWriter: the response writer the HTTP layer hands to the API server. It collects one
// answer (status, header fields, body) and then lays it out as HTTP/1.1 bytes in two buffers,
// the head and the body, which the connection sends with one write. A connection reuses its
// writer for every request, so steady traffic allocates nothing here.
//
// Used by one connection's thread only.

#include <array>
#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>

#include "pkg/rest/http_response.h"

namespace velmora::transport::detail {

class AnswerWriter final : public rest::ResponseWriter {
 public:
  // Starts a new answer. A HEAD request gets the head of the answer only.
  void Reset(bool head_request);

  rest::Headers& Header() override { return headers_; }
  // The first final status wins. 1xx codes are informational and not sent; a code outside
  // 100..999 answers 500.
  void WriteHeader(int status) override;
  // Fails for answers whose status allows no body (1xx, 204, 304).
  core::Error Write(std::string_view data) override;

  int status() const { return status_; }
  // True when the handler asked for the connection to be closed ("Connection: close").
  bool close_requested() const { return close_requested_; }

  // Lays out the answer: status line, the handler's fields, "Content-Length" when the status
  // allows a body, "Connection: close" when close, "Connection: keep-alive" when keep_alive_10
  // (an HTTP/1.0 peer that asked to keep the connection), and "Date".
  void Finish(bool close, bool keep_alive_10);
  std::array<boost::asio::const_buffer, 2> Buffers() const;

 private:
  rest::Headers headers_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  bool head_request_ = false;
  bool close_requested_ = false;
  bool has_date_ = false;
};

// A complete short plain-text answer of the HTTP layer itself ("400 Bad Request" and the like),
// always with "Connection: close".
std::string PlainAnswer(int status);

}  // namespace velmora::transport::detail
