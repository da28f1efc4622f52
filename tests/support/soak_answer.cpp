/*
 * Cuts complete HTTP answers off the front of a growing byte buffer. Next waits for the empty line
 * that ends the head, has ParseHead check the head and settle the framing, then takes the body by
 * its length or through ParseChunks. No parse state is kept between calls: while bytes are missing
 * the buffer stays as it is, and the next call parses again from its first byte. Bytes leave the
 * buffer only with a complete answer, so those of a following answer remain in place.
 */
#include "tests/support/soak_answer.h"

#include <cstdint>
#include <optional>

namespace velmora::support {
namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 16 << 20;

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list value holds token, in any case.
bool ListHas(std::string_view value, std::string_view token) {
  // For "keep-alive, Close" the first round compares "keep-alive" and the second, trimmed,
  // "Close". Without a comma left, substr takes the rest and the loop ends.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A decimal length of at most 18 digits.
std::optional<uint64_t> ParseLength(std::string_view s) {
  // The largest value, eighteen nines, is below 2^63, so the sum below cannot overflow. A sign or
  // a blank fails the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A hexadecimal length of 1 to 15 digits, in either case: "A" gives 10 and "1f" gives 31. Fifteen
// digits stay below 2^60, so neither n nor the sum ParseChunks makes with it can wrap.
std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'f') {
      d = Lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

// The framing a head announces.
struct Head {
  SoakAnswer answer;
  // Unset until a Content-Length is read; ParseHead sets it to 0 for a status that has no body, so
  // Next needs no case for those.
  std::optional<uint64_t> length;
  bool chunked = false;
};

AnswerParser::Result Malformed(std::string* why, std::string reason) {
  *why = std::move(reason);
  return AnswerParser::Result::kMalformed;
}

// Reads the status line and fields of head (without its final empty line).
AnswerParser::Result ParseHead(std::string_view head, Head* h, std::string* why) {
  const size_t line_end = head.find("\r\n");
  // A head without fields has no CRLF, and substr then takes all of it. The size test below must
  // come first, since index 12 is read: "HTTP/1.1 204 " with an empty reason is exactly 13 bytes.
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK": version, space, three digits, space, reason (possibly empty).
  if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.") || status_line[7] < '0' ||
      status_line[7] > '9' || status_line[8] != ' ' || status_line[12] != ' ') {
    return Malformed(why, "malformed status line: " + std::string(status_line.substr(0, 80)));
  }
  int status = 0;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return Malformed(why, "status is not three digits");
    status = status * 10 + (c - '0');
  }
  if (status < 100) return Malformed(why, "status below 100");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control bytes.
  for (char c : status_line.substr(13)) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return Malformed(why, "control byte in the reason phrase");
    }
  }
  h->answer.status = status;

  std::string_view fields =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  int lengths = 0;
  while (!fields.empty()) {
    const size_t e = fields.find("\r\n");
    const std::string_view line = fields.substr(0, e);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return Malformed(why, "malformed field line: " + std::string(line.substr(0, 80)));
    }
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon is no token character, so "Content-Length : 0" is refused here.
    for (char c : name) {
      if (!IsTokenChar(c)) return Malformed(why, "malformed field name: " + std::string(name));
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        return Malformed(why, "control byte in field " + std::string(name));
      }
    }
    if (EqualFold(name, "Content-Length")) {
      // Repeats are counted even when the values agree, and refused after the loop.
      ++lengths;
      h->length = ParseLength(value);
      if (!h->length) return Malformed(why, "invalid Content-Length: " + std::string(value));
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // The whole value must be "chunked", so a list such as "gzip, chunked" is refused as well.
      if (!EqualFold(value, "chunked")) {
        return Malformed(why, "unexpected Transfer-Encoding: " + std::string(value));
      }
      h->chunked = true;
    } else if (EqualFold(name, "Connection")) {
      if (ListHas(value, "close")) h->answer.close = true;
    } else if (EqualFold(name, "Content-Type")) {
      h->answer.content_type = std::string(value);
    }
    // The head comes without its final CRLF, so the last field line is the one with no line end.
    if (e == std::string_view::npos) break;
    fields.remove_prefix(e + 2);
  }
  if (lengths > 1) return Malformed(why, "more than one Content-Length");
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (bodiless) {
    if (h->chunked || (h->length && *h->length != 0)) {
      return Malformed(why, "a body announced on a " + std::to_string(status) + " answer");
    }
    h->length = 0;
  } else if (h->chunked && h->length) {
    return Malformed(why, "both Content-Length and Transfer-Encoding");
  } else if (!h->chunked && !h->length) {
    return Malformed(why, "no framing: neither Content-Length nor chunked");
  }
  // Checked on the announced length, before any of the body has to arrive.
  if (h->length && *h->length > kMaxBody) return Malformed(why, "body over 16 MiB");
  return AnswerParser::Result::kAnswer;
}

// Decodes a chunked body starting at at. kNeedMore until all of it, trailers included, is there;
// *end is then the offset just past it.
AnswerParser::Result ParseChunks(std::string_view buf, size_t at, std::string* body, size_t* end,
                                 std::string* why) {
  // Each call decodes from the first chunk again, so what an earlier, incomplete attempt appended
  // must go.
  body->clear();
  for (;;) {
    const size_t eol = buf.find("\r\n", at);
    if (eol == std::string_view::npos) {
      // Bounds a size line that never ends. The subtraction cannot wrap, because at moves only
      // past bytes already found in buf.
      return buf.size() - at > 1024 ? Malformed(why, "chunk size line over 1 KiB")
                                    : AnswerParser::Result::kNeedMore;
    }
    std::string_view size_line = buf.substr(at, eol - at);
    // An extension is cut off at the semicolon: "3;x=y" leaves "3".
    size_line = Trim(size_line.substr(0, size_line.find(';')));
    const std::optional<uint64_t> size = ParseHex(size_line);
    if (!size) return Malformed(why, "malformed chunk size: " + std::string(size_line));
    if (body->size() + *size > kMaxBody) return Malformed(why, "body over 16 MiB");
    at = eol + 2;
    if (*size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        const size_t t = buf.find("\r\n", at);
        if (t == std::string_view::npos) return AnswerParser::Result::kNeedMore;
        // A CRLF right at the start of a line is the empty line that ends the body; trailer fields
        // before it are skipped unread.
        const bool last = t == at;
        at = t + 2;
        if (last) {
          *end = at;
          return AnswerParser::Result::kAnswer;
        }
      }
    }
    // The chunk's own CRLF is waited for too, so the comparison below sees both bytes.
    if (buf.size() < at + *size + 2) return AnswerParser::Result::kNeedMore;
    body->append(buf.substr(at, *size));
    if (buf.substr(at + *size, 2) != "\r\n") return Malformed(why, "chunk not ended by CRLF");
    at += *size + 2;
  }
}

}  // namespace

AnswerParser::Result AnswerParser::Next(SoakAnswer* out, std::string* why) {
  const size_t head_end = buf_.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return buf_.size() > kMaxHead ? Malformed(why, "answer head over 64 KiB") : Result::kNeedMore;
  }
  // A complete head can arrive in one piece and miss the test above, so it is measured here, its
  // empty line included.
  if (head_end + 4 > kMaxHead) return Malformed(why, "answer head over 64 KiB");
  Head h;
  if (Result r = ParseHead(std::string_view(buf_).substr(0, head_end), &h, why);
      r != Result::kAnswer) {
    return r;
  }
  const size_t body_at = head_end + 4;
  size_t end;
  if (h.chunked) {
    if (Result r = ParseChunks(buf_, body_at, &h.answer.body, &end, why); r != Result::kAnswer) {
      return r;
    }
  } else {
    // body_at is at most the buffer's size, since the empty line was found, so this cannot wrap.
    if (buf_.size() - body_at < *h.length) return Result::kNeedMore;
    h.answer.body = buf_.substr(body_at, *h.length);
    end = body_at + *h.length;
  }
  buf_.erase(0, end);
  *out = std::move(h.answer);
  return Result::kAnswer;
}

}  // namespace velmora::support
