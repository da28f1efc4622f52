#include "internal/transport/rest/transfer_codings.h"

#include <cstddef>

#include "pkg/rest/http_headers.h"

namespace velmora::transport {
namespace {

// RFC 9110 tchar: any visible ASCII character but the delimiters.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// A cursor over one field value that reads the pieces of a transfer-coding list. Only SP and
// HTAB are white space here: any other byte, a non-ASCII space included, is not.
class Scanner {
 public:
  explicit Scanner(std::string_view v) : v_(v) {}

  bool AtEnd() const { return i_ == v_.size(); }
  bool Peek(char c) const { return i_ < v_.size() && v_[i_] == c; }
  void Skip() { ++i_; }
  void SkipSpace() {
    while (i_ < v_.size() && (v_[i_] == ' ' || v_[i_] == '\t')) ++i_;
  }
  // The token at the cursor, empty when there is none.
  std::string_view Token() {
    const size_t start = i_;
    while (i_ < v_.size() && IsTokenChar(static_cast<unsigned char>(v_[i_]))) ++i_;
    return v_.substr(start, i_ - start);
  }
  // Reads a quoted string; false when it is malformed or not closed.
  bool QuotedString() {
    if (!Peek('"')) return false;
    ++i_;
    while (i_ < v_.size()) {
      const unsigned char c = static_cast<unsigned char>(v_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ == v_.size()) return false;
        const unsigned char e = static_cast<unsigned char>(v_[i_++]);
        if (e < 0x20 && e != '\t') return false;
        if (e == 0x7f) return false;
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view v_;
  size_t i_ = 0;
};

}  // namespace

// transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ), in a
// list whose empty elements are ignored.
void TransferCodings::Add(std::string_view value) {
  ++fields_;
  Scanner s(value);
  for (;;) {
    s.SkipSpace();
    if (s.AtEnd()) return;
    if (s.Peek(',')) {
      s.Skip();
      continue;
    }
    const std::string_view name = s.Token();
    if (name.empty()) {
      malformed_ = true;
      return;
    }
    bool parameters = false;
    for (;;) {
      s.SkipSpace();
      if (!s.Peek(';')) break;
      s.Skip();
      s.SkipSpace();
      if (s.Token().empty()) {
        malformed_ = true;
        return;
      }
      s.SkipSpace();
      if (!s.Peek('=')) {
        malformed_ = true;
        return;
      }
      s.Skip();
      s.SkipSpace();
      if (s.Peek('"') ? !s.QuotedString() : s.Token().empty()) {
        malformed_ = true;
        return;
      }
      parameters = true;
    }
    if (!s.AtEnd() && !s.Peek(',')) {
      malformed_ = true;
      return;
    }
    ++codings_;
    last_is_chunked_ = rest::EqualFold(name, "chunked");
    if (last_is_chunked_) {
      ++chunked_;
      if (parameters) malformed_ = true;  // chunked takes none
    } else {
      others_ = true;
    }
  }
}

int TransferCodings::Status() const {
  if (malformed_ || codings_ == 0 || !last_is_chunked_ || chunked_ > 1) return 400;
  if (others_) return 501;
  return 0;
}

}  // namespace velmora::transport
