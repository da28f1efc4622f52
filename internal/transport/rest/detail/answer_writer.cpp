/*
 * Builds one HTTP/1.1 answer in memory, with the head and the body in separate strings. Reset
 * starts an answer, WriteHeader fixes the status and copies the handler's fields, Write gathers
 * body bytes, and Finish adds the fields that depend on the whole body or on the connection's
 * fate. Buffers is for use after Finish.
 */
#include "internal/transport/rest/detail/answer_writer.h"

#include <charconv>

#include "internal/transport/rest/detail/http_date.h"
#include "pkg/rest/http_status.h"

namespace velmora::transport::detail {
namespace {

void AppendInt(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion always fits and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  std::string_view reason = rest::StatusText(status);
  // A code without a known reason still gets a phrase, as in "HTTP/1.1 599 status code".
  out.append(reason.empty() ? std::string_view("status code") : reason);
  out.append("\r\n");
}

// A field value with its line breaks turned into spaces, so that no value can start a field of
// its own.
void AppendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

void AnswerWriter::Reset(bool head_request) {
  headers_.Clear();
  head_.clear();
  body_.clear();
  // Zero means that no final status is set yet; WriteHeader, Write and Finish all test for it.
  status_ = 0;
  head_request_ = head_request;
  close_requested_ = false;
  has_date_ = false;
}

void AnswerWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  // Returning before status_ is set leaves room for the final status that follows.
  if (status >= 100 && status <= 199) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // Fields changed after this point do not reach the peer, as with any HTTP server that streams.
  AppendStatusLine(head_, status);
  headers_.ForEach([&](std::string_view name, std::string_view value) {
    // The layer sets the framing fields itself.
    if (rest::EqualFold(name, "Content-Length") || rest::EqualFold(name, "Transfer-Encoding")) {
      return;
    }
    if (rest::EqualFold(name, "Connection")) {
      // Only the wish to close is kept; Finish writes the actual field from its arguments.
      if (rest::EqualFold(value, "close")) close_requested_ = true;
      return;
    }
    // Remembered so that Finish does not add a second Date.
    if (rest::EqualFold(name, "Date")) has_date_ = true;
    head_.append(name);
    head_.append(": ");
    AppendFieldValue(head_, value);
    head_.append("\r\n");
  });
}

core::Error AnswerWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!rest::StatusAllowsBody(status_)) {
    return core::New("http: request method or response status code does not allow body");
  }
  body_.append(data);
  return {};
}

void AnswerWriter::Finish(bool close, bool keep_alive_10) {
  if (status_ == 0) WriteHeader(200);
  if (rest::StatusAllowsBody(status_)) {
    head_.append("Content-Length: ");
    AppendInt(head_, body_.size());
    head_.append("\r\n");
  }
  if (close) {
    head_.append("Connection: close\r\n");
  } else if (keep_alive_10) {
    head_.append("Connection: keep-alive\r\n");
  }
  if (!has_date_) {
    head_.append("Date: ");
    head_.append(HTTPDateNow());
    head_.append("\r\n");
  }
  head_.append("\r\n");
  // Cleared only after Content-Length was taken from it: a HEAD answer with a 5-byte body declares
  // 5 and sends none.
  if (head_request_) body_.clear();
}

std::array<boost::asio::const_buffer, 2> AnswerWriter::Buffers() const {
  // The buffers only point into head_ and body_, so neither may change until the write has
  // completed.
  return {boost::asio::buffer(head_), boost::asio::buffer(body_)};
}

std::string PlainAnswer(int status) {
  // The text is built first because its size goes into the head: "400 Bad Request" gives 15.
  std::string text;
  AppendInt(text, static_cast<uint64_t>(status));
  text.push_back(' ');
  text.append(rest::StatusText(status));
  std::string out;
  AppendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  AppendInt(out, text.size());
  out.append("\r\nConnection: close\r\nDate: ");
  out.append(HTTPDateNow());
  out.append("\r\n\r\n");
  out.append(text);
  return out;
}

}  // namespace velmora::transport::detail
