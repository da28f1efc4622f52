#include "internal/transport/rest/request_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

#include "pkg/rest/http_path.h"

namespace velmora::transport {

namespace http = boost::beast::http;
using Step = RequestReader::Step;

namespace {

// Buffer capacity a connection keeps between requests; more is released after the request.
constexpr size_t kKeptCapacity = 64 * 1024;

bool OutOfMemory(const boost::system::error_code& ec) {
  return ec == boost::system::errc::not_enough_memory;
}

// The failure text of a body that could not be read to its end.
core::Error BodyReadError(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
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
  if (OutOfMemory(ec)) return 503;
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RequestReader::RequestReader(const ConnectionLimits& limits, MemoryBudget& budget,
                             BufferStash* stash)
    : limits_(limits),
      stash_(stash),
      account_(budget, kAllowance),
      // Large enough for a complete header block plus the start of what follows it.
      buffer_(limits.max_header_bytes + kReadChunk) {}

boost::asio::mutable_buffer RequestReader::PrepareInput() {
  if (buffer_.capacity() == 0 && stash_ != nullptr) stash_->Take(buffer_, account_);
  const size_t len = buffer_.size();
  const size_t cap = buffer_.capacity();
  const size_t room = std::min(kReadChunk, buffer_.max_size() - len);
  if (room == 0) {
    refusal_ = 431;
    return {};
  }
  if (cap - len < room) {
    // The buffer grows the way flat_buffer grows it, and only once the budget has the room.
    const size_t grown = std::min(buffer_.max_size(), std::max(2 * len, len + room));
    if (!account_.Reserve(Held() - cap + grown)) {
      refusal_ = 503;
      return {};
    }
  }
  boost::asio::mutable_buffer out = buffer_.prepare(room);
  if (buffer_.capacity() != cap) account_.Settle(Held());
  return out;
}

void RequestReader::StartRequest() {
  grown_ = false;
  parser_.emplace(req_, static_cast<RequestMemory&>(*this), limits_.max_body_bytes);
  parser_->body_limit(limits_.max_body_bytes);
  target_ = {};
  framing_ = {};
  body_failure_ = {};
  head_bytes_ = 0;
  refusal_ = 0;
  version_retried_ = false;
}

bool RequestReader::SkipEmptyLines() {
  // At least one empty line before a request line is to be ignored (RFC 9112 §2.2): old clients
  // send one after a body. Any number is skipped, but they count toward the header limit.
  while (buffer_.size() > 0) {
    const char* p = static_cast<const char*>(buffer_.data().data());
    size_t n = 0;
    if (p[0] == '\n') {
      n = 1;
    } else if (p[0] == '\r') {
      if (buffer_.size() < 2) return false;
      if (p[1] != '\n') return true;  // not an empty line: the parser refuses it
      n = 2;
    } else {
      return true;
    }
    buffer_.consume(n);
    head_bytes_ += n;
  }
  return false;
}

Step RequestReader::ParseHead() {
  if (!parser_->got_some()) {
    const bool at_request_line = SkipEmptyLines();
    if (head_bytes_ >= limits_.max_header_bytes) return Refuse(431);
    if (!at_request_line) return Step::kNeedMore;
  }
  for (;;) {
    // The limit covers the whole head; Beast counts only from what it has not consumed yet.
    const size_t left =
        limits_.max_header_bytes > head_bytes_ ? limits_.max_header_bytes - head_bytes_ : 0;
    parser_->header_limit(static_cast<std::uint32_t>(left));
    boost::system::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    head_bytes_ += used;
    if (!ec && parser_->is_header_done()) break;
    if (!ec || ec == http::error::need_more) return Step::kNeedMore;
    if (ec == http::error::bad_version && !version_retried_) {
      if (int status = RetryVersion()) return Refuse(status);
      continue;
    }
    return Refuse(RefusalStatus(ec));
  }
  if (int status = CheckHead()) return Refuse(status);
  // The head's fields are copies of what the buffer held: counted now that they exist.
  if (!Recount()) return Refuse(503);
  parser_->trailer_limit(limits_.max_header_bytes -
                         std::min(head_bytes_, limits_.max_header_bytes));
  parser_->eager(true);
  return Step::kReady;
}

int RequestReader::RetryVersion() {
  // Beast knows HTTP/1.0 and 1.1 only. A later minor of major version 1 is to be served as the
  // highest minor implemented (RFC 9110 §2.5), and another major version is one the server does
  // not support (505, RFC 9110 §15.6.6); anything that is not HTTP/DIGIT.DIGIT is malformed.
  // Nothing of the request line has been consumed when Beast refuses its version.
  char* data = static_cast<char*>(buffer_.data().data());
  const std::string_view buffered(data, buffer_.size());
  const size_t eol = buffered.find('\n');
  if (eol == std::string_view::npos || eol == 0 || buffered[eol - 1] != '\r') return 400;
  const std::string_view line = buffered.substr(0, eol - 1);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return 400;
  const std::string_view version = line.substr(space + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return 400;
  }
  if (version[5] != '1') return 505;
  if (version[7] <= '1') return 400;  // 1.0 and 1.1 were refused for something else
  data[space + 1 + 7] = '1';
  version_retried_ = true;
  parser_.emplace(req_, static_cast<RequestMemory&>(*this), limits_.max_body_bytes);
  parser_->body_limit(limits_.max_body_bytes);
  return 0;
}

int RequestReader::CheckHead() {
  std::optional<RequestTarget> target = SplitTarget(req_.target);
  if (!target || !rest::ValidPathEscapes(target->path)) return 400;
  // The asterisk form names the server as a whole, which only OPTIONS can ask about.
  if (req_.target == "*" && req_.method != "OPTIONS") return 400;
  if ((req_.version >= 11 && req_.host_fields != 1) || req_.host_fields > 1 || req_.host_invalid) {
    return 400;
  }
  target_ = *target;
  return FrameBody();
}

int RequestReader::FrameBody() {
  const TransferCodings& codings = req_.transfer_codings;
  if (codings.present()) {
    // With a length beside it, or from an HTTP/1.0 sender that cannot have chunked anything,
    // the framing is one an intermediary may have read otherwise: a way to smuggle a request.
    if (req_.content_length_fields > 0 || req_.version < 11) return 400;
    if (int status = codings.Status()) return status;
    // Beast frames the body by its own reading of the fields; it must agree.
    if (!parser_->chunked()) return 400;
  }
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

Step RequestReader::ParseBody() {
  while (!parser_->is_done()) {
    if (buffer_.size() == 0) return Step::kNeedMore;
    boost::system::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);  // the trailer section
    if (OutOfMemory(ec)) return Refuse(503);
    if (ec && ec != http::error::need_more) {
      body_failure_ = BodyReadError(ec);
      break;
    }
    // What a chunked body leaves unparsed is a chunk size line or the trailer section, which
    // the parser takes only once they are whole; one that does not fit the buffer is refused when
    // PrepareInput finds no room.
    if (ec || used == 0) return Step::kNeedMore;
  }
  if (grown_) account_.Settle(Held());  // the body's true capacity
  return Step::kReady;
}

Step RequestReader::EndOfInput() {
  boost::system::error_code ec;
  parser_->put_eof(ec);
  if (ec || !parser_->is_done()) {
    body_failure_ = BodyReadError(ec ? ec : http::error::partial_message);
  }
  account_.Settle(Held());
  return Step::kReady;
}

void RequestReader::FinishRequest() {
  // Kept buffers of a keep-alive connection stay counted; only what changes hands is settled.
  bool released = false;
  if (req_.body.capacity() > kKeptCapacity) {
    std::string().swap(req_.body);
    released = true;
  }
  if (req_.target.capacity() > kKeptCapacity) {
    std::string().swap(req_.target);
    released = true;
  }
  if (req_.valid_host.capacity() > kKeptCapacity) {
    std::string().swap(req_.valid_host);
    released = true;
  }
  if (req_.headers.Capacity() > kKeptCapacity) {
    req_.headers = rest::Headers();
    released = true;
  }
  if (buffer_.size() == 0) {
    if (stash_ != nullptr) {
      const size_t held = account_.held();
      stash_->Give(buffer_, account_);  // takes the buffer's share along when it keeps it
      if (account_.held() == held) released = true;  // freed instead
    } else {
      buffer_.shrink_to_fit();
      released = true;
    }
  } else if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kReadChunk) {
    buffer_.shrink_to_fit();
    released = true;
  }
  if (released || grown_) account_.Settle(Held());
  grown_ = false;
}

void RequestReader::ReleaseAll() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::string().swap(req_.body);
  std::string().swap(req_.target);
  std::string().swap(req_.valid_host);
  req_.headers = rest::Headers();
  account_.Settle(Held());
}

bool RequestReader::MayGrow(size_t more) {
  grown_ = true;
  return account_.Reserve(Held() + more);
}

bool RequestReader::Recount() {
  account_.Settle(Held());
  return account_.Within();
}

}  // namespace velmora::transport
