#pragma once
// RequestReader: the request side of one HTTP/1.x connection without its socket. The connection
// reads into the reader's buffer and asks what the bytes amount to: nothing yet, an accepted head,
// a complete request, or a refusal with its status. The reader holds the rules of framing
// (Content-Length, Transfer-Encoding, trailers), of the head (version, target, Host, Expect), the
// connection's limits and its share of the memory budget, so the same rules apply to a socket and
// to bytes a test or a fuzzer feeds in (see request_stream.h).
//
// A reader is used by one thread; the limits, the budget and the stash must outlive it.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/transport/rest/buffer_stash.h"
#include "internal/transport/rest/memory_budget.h"
#include "internal/transport/rest/request_parser.h"
#include "internal/transport/rest/request_target.h"
#include "pkg/core/error.h"

namespace velmora::transport {

// Bounds on what one connection may send and how long it may take.
struct ConnectionLimits {
  // Request line and header block, together with the trailer fields of a chunked body; larger
  // ones are answered 431. A chunk size line or trailer section too long to buffer whole (this
  // plus one read) is answered 431 as well.
  size_t max_header_bytes = (1 << 20) + 4096;
  // Request body; larger ones are answered 413.
  size_t max_body_bytes = 1 << 20;
  // A connection that sends nothing for this long (before a request starts) is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request whose header and body are not complete this long after its first byte is closed.
  std::chrono::milliseconds request_timeout{30'000};
  // An answer that cannot be written within this long is abandoned with its connection.
  std::chrono::milliseconds write_timeout{30'000};
};

// How the current request's body is delimited, as its head declares it.
struct BodyFraming {
  bool present = false;          // a body follows the head
  int64_t declared_length = 0;   // the Content-Length; -1 when chunked
  bool expect_continue = false;  // the peer waits for "100 Continue" before it sends the body
};

class RequestReader final : private RequestMemory {
 public:
  // What the bytes read so far amount to.
  enum class Step {
    kNeedMore,  // nothing yet: read more input (PrepareInput, CommitInput) and ask again
    kReady,     // ParseHead: the head is accepted; ParseBody, EndOfInput: the request is complete
    kRefused,   // the request is refused with refusal(), and the connection is to be closed
  };

  // Bytes asked of the socket per read, and the capacity of a fresh read buffer.
  static constexpr size_t kReadChunk = 16 * 1024;
  // What a connection may buffer whatever the budget says, so that ordinary requests are served
  // when large ones are refused: a read buffer, the fields and a small body.
  static constexpr size_t kAllowance = 32 * 1024;

  // stash may be null: the reader then allocates and frees its read buffer itself.
  RequestReader(const ConnectionLimits& limits, MemoryBudget& budget, BufferStash* stash);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // True when bytes are buffered that no request has used yet.
  bool HasInput() const { return buffer_.size() > 0; }
  // Room for the next read, up to kReadChunk bytes, counted against the budget. An empty buffer
  // when the request may not buffer more; refusal() then says why: 431 when the buffer is full (a
  // head, chunk size line or trailer section too long), 503 when the budget is spent.
  boost::asio::mutable_buffer PrepareInput();
  // Adds the n bytes just read into the room PrepareInput gave.
  void CommitInput(size_t n) { buffer_.commit(n); }

  // Begins the next request.
  void StartRequest();
  // Parses the head from the buffered bytes and checks it.
  Step ParseHead();
  // After ParseHead gave kReady: parses the body from the buffered bytes. A body that is
  // malformed gives kReady with body_failure() set; only a body over the limit or the budget is
  // refused.
  Step ParseBody();
  // The peer sent its last byte while the body was read: kReady, with body_failure() set unless
  // the body happened to be complete.
  Step EndOfInput();
  // True when the body has been read to its end.
  bool BodyComplete() const { return parser_->is_done(); }

  // The current request, valid from ParseHead's kReady to the next StartRequest.
  const ParsedRequest& request() const { return req_; }
  const RequestTarget& target() const { return target_; }
  const BodyFraming& framing() const { return framing_; }
  // Why the body could not be read to its end; empty when it could.
  const core::Error& body_failure() const { return body_failure_; }
  // True when the request lets the connection serve another request after answering it.
  bool KeepAlive() const { return parser_->keep_alive() && !body_failure_; }
  // The status of the refusal after kRefused or an empty PrepareInput.
  int refusal() const { return refusal_; }

  // After a request: lets go of the memory a large request left behind, and of the read buffer
  // when nothing is buffered, which an idle connection has no use for.
  void FinishRequest();
  // Lets go of every buffer: a refused connection holds nothing while its refusal drains.
  void ReleaseAll();

  // The bytes this reader holds, as its share of the budget counts them.
  size_t held() const { return account_.held(); }

 private:
  bool MayGrow(size_t more) override;
  bool Recount() override;

  size_t Held() const { return buffer_.capacity() + req_.Capacity(); }
  Step Refuse(int status) {
    refusal_ = status;
    return Step::kRefused;
  }
  // Skips empty lines before a request line; false when more input is needed to tell.
  bool SkipEmptyLines();
  // Reads a version Beast refused: 0 when the request line says a later 1.x minor, which is
  // then read as 1.1; else the status that refuses it.
  int RetryVersion();
  // The status refusing a parsed head, or 0; splits the target and settles the framing.
  int CheckHead();
  int FrameBody();

  const ConnectionLimits& limits_;
  BufferStash* const stash_;
  MemoryAccount account_;
  boost::beast::flat_buffer buffer_;

  ParsedRequest req_;
  std::optional<RequestParser> parser_;  // Beast's parsers read one message each
  RequestTarget target_;                 // points into req_
  BodyFraming framing_;
  core::Error body_failure_;
  size_t head_bytes_ = 0;  // bytes of the head so far, empty lines before it included
  int refusal_ = 0;
  bool version_retried_ = false;
  bool grown_ = false;  // the body grew since the account was last settled
};

}  // namespace velmora::transport
