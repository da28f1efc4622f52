// The HTTP/1.1 request parser of the transport on arbitrary byte streams, the way a connection
// reads them: pipelined requests, bodies framed by a length or chunked with extensions, trailer
// sections, empty lines between requests, all handed over in reads of changing size.
//
// Input: one byte that chooses the limits (header block and body, from small ones that inputs
// reach to the defaults), four bytes that give the sizes of successive reads (0 for a full read),
// then the stream.
//
// Properties. The requests do not depend on how the stream is split: reads of the chosen sizes,
// of one byte and of a full buffer give the same list (only the refusal of a last head that does
// not end within the limit may differ, see CheckSameRequests). Only the last request may be
// refused, fail its body or close the connection, and one that fails or is refused does close
// it; where the list ends with a request that keeps the connection, what is left is an
// unfinished head. Each request is held against the bytes it was read from, read here
// independently of the parser: the head is a request line with an HTTP/1.x version and
// well-formed field lines; a request with both Transfer-Encoding and Content-Length, or with
// Transfer-Encoding from HTTP/1.0, is never served; Transfer-Encoding is served only as a single
// "chunked", and then the body is the chunked body that ends exactly where the request ends (a
// body failed is not one that reads complete); otherwise the body is the Content-Length bytes
// after the head (none without the field); head and trailer fields together stay within the
// header limit and the body within the body limit; HTTP/1.1 takes exactly one Host, HTTP/1.0 at
// most one, each a plain host[:port]; "*" is a target of OPTIONS alone; the connection is kept
// exactly as the version and the Connection fields say ("close" wins).

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/transport/rest/request_stream.h"

namespace velmora::fuzz {
namespace {

using transport::ConnectionLimits;
using transport::RequestReader;
using transport::StreamedRequest;

bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string_view> ListElements(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view e = TrimSpace(list.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

struct FieldLine {
  std::string name;   // in lower case
  std::string value;  // trimmed; a folded line joins it after one space
};

// Field lines, each ending in CRLF, up to and without the empty line that ends them. The reason
// they are malformed, or an empty string.
std::string ReadFieldLines(std::string_view text, std::vector<FieldLine>& out) {
  while (!text.empty()) {
    const size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return "a field line without CRLF";
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return "a control in a field line " + Show(line);
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // obs-fold: the line continues the previous field's value.
      if (out.empty()) return "a folded line before any field";
      const std::string_view more = TrimSpace(line);
      if (!more.empty()) {
        if (!out.back().value.empty()) out.back().value.push_back(' ');
        out.back().value.append(more);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a field line without a colon";
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return "a field name that is no token: " + Show(name);
    out.push_back({Lower(name), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return "";
}

// The head of one request as read here, from its first byte through the empty line after its
// fields.
struct Head {
  std::string_view method, target, version;
  std::vector<FieldLine> fields;
  size_t bytes = 0;  // all of it, the empty lines before the request line included

  std::vector<const FieldLine*> All(std::string_view lower_name) const {
    std::vector<const FieldLine*> out;
    for (const FieldLine& f : fields) {
      if (f.name == lower_name) out.push_back(&f);
    }
    return out;
  }
  bool HasToken(std::string_view lower_name, std::string_view token) const {
    for (const FieldLine* f : All(lower_name)) {
      for (std::string_view e : ListElements(f->value)) {
        if (Lower(e) == token) return true;
      }
    }
    return false;
  }
  bool http10() const { return version == "HTTP/1.0"; }
};

// text without the empty lines (CRLF or a bare LF) that may come before a request line.
std::string_view WithoutEmptyLines(std::string_view text) {
  while (text.starts_with("\n") || text.starts_with("\r\n")) {
    text.remove_prefix(text[0] == '\n' ? 1 : 2);
  }
  return text;
}

std::string ReadHead(std::string_view text, Head& head) {
  head.bytes = text.size();
  text = WithoutEmptyLines(text);
  if (!text.ends_with("\r\n\r\n")) return "a head that does not end in an empty line";
  const size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  if (line.find_first_of("\r\n") != std::string_view::npos) return "a bare CR or LF in the line";
  std::string_view rest = line;
  head.method = TakeField(rest, ' ');
  head.target = TakeField(rest, ' ');
  head.version = rest;
  if (!IsToken(head.method)) return "a method that is no token";
  if (head.target.empty()) return "an empty target";
  for (char c : head.target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return "a control or space in the target";
  }
  const std::string_view v = head.version;
  if (v.size() != 8 || !v.starts_with("HTTP/1.") || v[7] < '0' || v[7] > '9') {
    return "a version that is not HTTP/1.DIGIT: " + Show(v);
  }
  // The fields without the request line, each with its CRLF, the final empty line left out.
  const std::string_view fields = text.substr(eol + 2, text.size() - eol - 2 - 2);
  return ReadFieldLines(fields, head.fields);
}

// A chunked body as RFC 9112 frames it, read from the bytes after a head.
struct Chunked {
  enum class Outcome { kComplete, kCutShort, kMalformed, kTooLarge } outcome;
  std::string body;            // the chunk data, as far as it went
  size_t bytes = 0;            // of the whole chunked body, when complete
  size_t trailer_counted = 0;  // each trailer field's name, value and 4 bytes
  std::string why;             // what is malformed
  // The trailer section holds a field that Beast checks there as it checks it in a head, and so
  // may refuse: Connection, Content-Length, Transfer-Encoding, Upgrade.
  bool checked_trailer = false;
  bool trailer_close = false;  // one of them asks for "close", which Beast heeds
};

// BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ], repeated, up to the end of the
// line, where a quoted string holds no control but HTAB.
bool ValidChunkExtensions(std::string_view ext) {
  size_t i = 0;
  auto space = [&] {
    while (i < ext.size() && (ext[i] == ' ' || ext[i] == '\t')) ++i;
  };
  auto token = [&] {
    const size_t start = i;
    while (i < ext.size() && IsTokenChar(ext[i])) ++i;
    return i > start;
  };
  for (;;) {
    if (i == ext.size()) return true;
    space();  // BWS comes before a ";" only, never at the end of the line
    if (i == ext.size() || ext[i] != ';') return false;
    ++i;
    space();
    if (!token()) return false;
    const size_t name_end = i;
    space();
    if (i == ext.size() || ext[i] != '=') {
      i = name_end;  // no value: what follows is read as the start of the next extension
      continue;
    }
    ++i;
    space();
    if (i < ext.size() && ext[i] == '"') {
      ++i;
      for (;;) {
        if (i == ext.size()) return false;
        const auto c = static_cast<unsigned char>(ext[i++]);
        if (c == '"') break;
        if (c == '\\') {
          if (i == ext.size()) return false;
          const auto e = static_cast<unsigned char>(ext[i++]);
          if ((e < 0x20 && e != '\t') || e == 0x7f) return false;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
          return false;
        }
      }
    } else if (!token()) {
      return false;
    }
  }
}

Chunked ReadChunked(std::string_view in) {
  Chunked c;
  const size_t total = in.size();
  auto fail = [&](Chunked::Outcome o, std::string why) {
    c.outcome = o;
    c.why = std::move(why);
    return c;
  };
  for (;;) {
    // A chunk size line is read once it is whole.
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return fail(Chunked::Outcome::kCutShort, "");
    const std::string_view line = in.substr(0, eol);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return fail(Chunked::Outcome::kMalformed, "a bare CR or LF in a chunk size line");
    }
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && HexDigit(line[digits]) >= 0) {
      if (size >> 60) return fail(Chunked::Outcome::kTooLarge, "");
      size = size * 16 + static_cast<uint64_t>(HexDigit(line[digits]));
      ++digits;
    }
    if (digits == 0) return fail(Chunked::Outcome::kMalformed, "no chunk size");
    if (!ValidChunkExtensions(line.substr(digits))) {
      return fail(Chunked::Outcome::kMalformed, "malformed chunk extensions " + Show(line));
    }
    in.remove_prefix(eol + 2);
    if (size == 0) break;
    if (size > in.size()) {
      c.body.append(in);
      return fail(Chunked::Outcome::kCutShort, "");
    }
    c.body.append(in.substr(0, size));
    in.remove_prefix(size);
    if (in.size() < 2) return fail(Chunked::Outcome::kCutShort, "");
    if (!in.starts_with("\r\n")) return fail(Chunked::Outcome::kMalformed, "chunk data long");
    in.remove_prefix(2);
  }
  // The trailer section: field lines up to an empty line.
  const size_t end = in.starts_with("\r\n") ? 0 : in.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(Chunked::Outcome::kCutShort, "");
  const std::string_view section = end == 0 ? std::string_view() : in.substr(0, end + 2);
  std::vector<FieldLine> trailers;
  if (std::string why = ReadFieldLines(section, trailers); !why.empty()) {
    return fail(Chunked::Outcome::kMalformed, "trailer section: " + why);
  }
  for (const FieldLine& f : trailers) {
    c.trailer_counted += f.name.size() + f.value.size() + 4;
    const bool connection = f.name == "connection" || f.name == "proxy-connection";
    c.checked_trailer |= connection || f.name == "content-length" ||
                         f.name == "transfer-encoding" || f.name == "upgrade";
    for (std::string_view e : ListElements(f.value))
      c.trailer_close |= connection && Lower(e) == "close";
  }
  in.remove_prefix(end == 0 ? 2 : end + 4);
  c.bytes = total - in.size();
  c.outcome = Chunked::Outcome::kComplete;
  return c;
}

// A Host value as the layer may let it through: a name, an IPv4 address or a bracketed literal,
// and a port. Nothing that could be user information, a path or white space.
bool PlainHost(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    if (std::string_view("@/?#\\\"<>^`{|}").find(c) != std::string_view::npos) return false;
  }
  const size_t open = v.find('[');
  return open == std::string_view::npos || open == 0;
}

std::string Describe(const StreamedRequest& r) {
  return std::to_string(r.refusal) + " " + Show(r.method) + " " + Show(r.target) + " " +
         std::to_string(r.content_length) + " body " + Show(r.body) + " [" + r.body_failure + "] " +
         (r.keep_alive ? "keep-alive" : "close") + " @" + std::to_string(r.head_end) + "-" +
         std::to_string(r.end);
}

std::string Describe(const std::vector<StreamedRequest>& list) {
  std::string out;
  for (const StreamedRequest& r : list) out += "\n    " + Describe(r);
  return out;
}

// One request that the parser served, against the bytes [begin, r.end) it was read from.
void CheckServed(std::string_view input, size_t begin, const StreamedRequest& r,
                 const ConnectionLimits& limits) {
  const std::string where = "request at " + std::to_string(begin) + ": " + Describe(r);
  FUZZ_CHECK(begin <= r.head_end && r.head_end <= r.end && r.end <= input.size(), where);
  Head head;
  const std::string why = ReadHead(input.substr(begin, r.head_end - begin), head);
  FUZZ_CHECK(why.empty(),
             why + " in " + Show(input.substr(begin, r.head_end - begin)) + ", " + where);
  FUZZ_CHECK(head.method == r.method && head.target == r.target, where);
  FUZZ_CHECK(head.bytes <= limits.max_header_bytes, where);
  FUZZ_CHECK(head.target != "*" || head.method == "OPTIONS", where);

  const std::vector<const FieldLine*> hosts = head.All("host");
  FUZZ_CHECK(head.http10() ? hosts.size() <= 1 : hosts.size() == 1, where);
  for (const FieldLine* h : hosts) FUZZ_CHECK(PlainHost(h->value), Show(h->value) + ", " + where);

  const std::vector<const FieldLine*> codings = head.All("transfer-encoding");
  const std::vector<const FieldLine*> lengths = head.All("content-length");
  FUZZ_CHECK(codings.empty() || lengths.empty(), "both framing fields served, " + where);
  FUZZ_CHECK(codings.empty() || !head.http10(), "HTTP/1.0 with a coding served, " + where);

  const bool cut_short = r.body_failure == "unexpected EOF";
  // A body framed by its length can only be cut short; a chunked one may be malformed as well.
  FUZZ_CHECK(r.body_failure.empty() || cut_short || !codings.empty(), where);
  const std::string_view after = input.substr(r.head_end);
  bool trailer_close = false;
  if (!codings.empty()) {
    std::vector<std::string_view> list;
    for (const FieldLine* f : codings) {
      for (std::string_view e : ListElements(f->value)) list.push_back(e);
    }
    FUZZ_CHECK(list.size() == 1 && Lower(list[0]) == "chunked", "codings served, " + where);
    FUZZ_CHECK(r.content_length == -1, where);
    const Chunked c = ReadChunked(after);
    if (r.body_failure.empty()) {
      FUZZ_CHECK(c.outcome == Chunked::Outcome::kComplete,
                 "a chunked body served that reads " + c.why + " " + Show(after) + ", " + where);
      FUZZ_CHECK(c.body == r.body, "chunk data " + Show(c.body) + ", " + where);
      FUZZ_CHECK(r.head_end + c.bytes == r.end,
                 "chunked body of " + std::to_string(c.bytes) + " bytes, " + where);
      FUZZ_CHECK(head.bytes + c.trailer_counted <= limits.max_header_bytes,
                 "trailers of " + std::to_string(c.trailer_counted) + " bytes, " + where);
      trailer_close = c.trailer_close;
    } else {
      // Whether Beast finds a body cut short or malformed depends on where it looks (a chunk's
      // CRLF is checked only once the next line has begun, say), but a body it fails never
      // reads complete here, unless it has a trailer field that Beast may refuse.
      FUZZ_CHECK(c.outcome != Chunked::Outcome::kComplete || c.checked_trailer,
                 "failed where it reads complete " + Show(after) + ", " + where);
      if (c.outcome == Chunked::Outcome::kCutShort) {
        FUZZ_CHECK(c.body.starts_with(r.body), "chunk data " + Show(c.body) + ", " + where);
      }
    }
    FUZZ_CHECK(r.body.size() <= limits.max_body_bytes, where);
  } else if (!lengths.empty()) {
    std::optional<uint64_t> length;
    for (const FieldLine* f : lengths) {
      const std::vector<std::string_view> list = ListElements(f->value);
      FUZZ_CHECK(!list.empty(), "an empty length served, " + where);
      for (std::string_view e : list) {
        FUZZ_CHECK(e.size() <= 19 && e.find_first_not_of("0123456789") == std::string_view::npos,
                   "length " + Show(e) + " served, " + where);
        const uint64_t n = std::stoull(std::string(e));
        FUZZ_CHECK(!length || *length == n, "lengths that differ served, " + where);
        length = n;
      }
    }
    FUZZ_CHECK(r.content_length >= 0 && static_cast<uint64_t>(r.content_length) == *length, where);
    FUZZ_CHECK(*length <= limits.max_body_bytes, where);
    FUZZ_CHECK(r.body_failure.empty() || cut_short, where);
    if (cut_short) {
      FUZZ_CHECK(after.size() < *length && r.body == after, where);
    } else {
      FUZZ_CHECK(r.end - r.head_end == *length && r.body == after.substr(0, *length), where);
    }
  } else {
    FUZZ_CHECK(r.content_length == 0 && r.body.empty() && r.body_failure.empty(), where);
    FUZZ_CHECK(r.end == r.head_end, where);
  }

  // "close" wins (RFC 9112 §9.3); otherwise HTTP/1.0 keeps the connection on request, later
  // versions unless asked to close. Proxy-Connection, which old clients send in its place, counts
  // as one more Connection field.
  auto option = [&](std::string_view token) {
    return head.HasToken("connection", token) || head.HasToken("proxy-connection", token);
  };
  const bool keep = !option("close") && !trailer_close &&
                    (!head.http10() || option("keep-alive")) && r.body_failure.empty();
  FUZZ_CHECK(r.keep_alive == keep, "keep-alive should be " + std::to_string(keep) + ", " + where);
}

// The requests a and b, read from the same input in different pieces, are the same. A head
// that does not end within the header limit is the one exception: the parser refuses it for the
// first fault it sees, and what it has seen depends on where the reads ended. Its malformed
// start (or a declared length over the body limit) may be refused at once (400, 505 for its
// version, 413), or only once the head has outgrown the limit (431), or not at all when the input
// ends first.
void CheckSameRequests(std::string_view input, const ConnectionLimits& limits,
                       const std::vector<StreamedRequest>& a, const std::vector<StreamedRequest>& b,
                       const std::string& detail) {
  auto served = [](const std::vector<StreamedRequest>& list) {
    return !list.empty() && list.back().refusal != 0 ? list.size() - 1 : list.size();
  };
  const size_t n = served(a);
  FUZZ_CHECK(served(b) == n, detail);
  for (size_t i = 0; i < n; ++i) FUZZ_CHECK(Describe(a[i]) == Describe(b[i]), detail);
  const int refused_a = a.size() > n ? a.back().refusal : 0;
  const int refused_b = b.size() > n ? b.back().refusal : 0;
  if (refused_a == refused_b) return;
  const std::string_view rest = input.substr(n == 0 ? 0 : a[n - 1].end);
  const std::string_view head = WithoutEmptyLines(rest);
  const size_t head_end = head.find("\r\n\r\n");
  const bool ends = head_end != std::string_view::npos &&
                    rest.size() - head.size() + head_end + 4 <= limits.max_header_bytes;
  auto loose = [](int status) {
    return status == 0 || status == 400 || status == 413 || status == 431 || status == 505;
  };
  FUZZ_CHECK(!ends && loose(refused_a) && loose(refused_b), detail);
}

void Run(std::string_view data) {
  static constexpr std::array<size_t, 4> kHeaderLimits = {64, 256, 1024,
                                                          ConnectionLimits{}.max_header_bytes};
  static constexpr std::array<size_t, 4> kBodyLimits = {0, 16, 512,
                                                        ConnectionLimits{}.max_body_bytes};
  ConnectionLimits limits;
  const auto config = static_cast<unsigned char>(data.empty() ? 0xff : data[0]);
  limits.max_header_bytes = kHeaderLimits[config & 3];
  limits.max_body_bytes = kBodyLimits[(config >> 2) & 3];
  std::vector<size_t> pieces;
  for (size_t i = 1; i < 5 && i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    pieces.push_back(b == 0 ? RequestReader::kReadChunk : b);
  }
  const std::string_view input = data.substr(std::min<size_t>(data.size(), 5));

  const std::vector<StreamedRequest> got = transport::ParseRequestStream(input, limits, pieces);
  const std::string shown = Describe(got);
  for (size_t piece : {RequestReader::kReadChunk, size_t{1}}) {
    const std::vector<StreamedRequest> other = transport::ParseRequestStream(input, limits, piece);
    CheckSameRequests(input, limits, got, other,
                      Show(input) + " in pieces of " + std::to_string(piece) + ":" +
                          Describe(other) + "\n  otherwise:" + shown);
  }

  size_t begin = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const StreamedRequest& r = got[i];
    const bool last = i + 1 == got.size();
    if (r.refusal != 0) {
      FUZZ_CHECK(last, shown);
      FUZZ_CHECK(r.refusal == 400 || r.refusal == 413 || r.refusal == 417 || r.refusal == 431 ||
                     r.refusal == 501 || r.refusal == 505,
                 shown);
      return;
    }
    FUZZ_CHECK(r.keep_alive || last, "a request after a close:" + shown);
    FUZZ_CHECK(r.body_failure.empty() || !r.keep_alive, shown);
    CheckServed(input, begin, r, limits);
    begin = r.end;
    if (!r.keep_alive) return;
  }
  // The connection stays open: the input ended inside the next head, before its end was there
  // to be seen and before it outgrew the limit.
  const std::string_view rest = input.substr(begin);
  FUZZ_CHECK(WithoutEmptyLines(rest).find("\r\n\r\n") == std::string_view::npos &&
                 rest.size() < limits.max_header_bytes,
             "a head left unread: " + Show(rest) + shown);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size));
  return 0;
}
