#pragma once
// AnswerParser: reads the HTTP/1.1 answers of one client connection from the bytes it receives,
// strictly, for the soak's load: anything a careful client would choke on is reported as
// malformed rather than tidied up, since a malformed answer is a fault of the service.
//
// Checked: the status line (HTTP/1.x, three digits, a space before the reason), field lines
// (a token, a colon, a value without control bytes), the framing (exactly one valid
// Content-Length, or a chunked body; none on 1xx, 204 and 304 answers, where a Content-Length
// other than 0 or a Transfer-Encoding is malformed), and sizes: a head over 64 KiB or a body over
// 16 MiB is malformed. An answer without framing would run to the end of the connection; the
// service always frames its answers, so that is malformed too. Interim 1xx answers are returned
// like any other.
//
// Not thread-safe: one connection's reader uses it.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::support {

struct SoakAnswer {
  int status = 0;
  bool close = false;        // the answer says "Connection: close"
  std::string content_type;  // the Content-Type value, as sent
  std::string body;          // decoded from chunks when chunked
};

class AnswerParser {
 public:
  enum class Result { kNeedMore, kAnswer, kMalformed };

  AnswerParser() = default;
  AnswerParser(const AnswerParser&) = delete;
  AnswerParser& operator=(const AnswerParser&) = delete;

  // Appends received bytes.
  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // Takes the first complete answer off the bytes fed so far into *out (kAnswer), or says that
  // more bytes are needed (kNeedMore), or that they are not a valid answer (kMalformed, with the
  // reason in *why; the parser is then of no further use for this connection).
  Result Next(SoakAnswer* out, std::string* why);

  // Bytes fed and not yet taken by an answer.
  size_t Pending() const { return buf_.size(); }
  // Drops everything, for a new connection.
  void Reset() { buf_.clear(); }

 private:
  std::string buf_;
};

}  // namespace velmora::support
