#include "pkg/rest/json_reader.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "pkg/core/strconv.h"
#include "pkg/rest/detail/json_scan.h"

namespace velmora::rest {
namespace {

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that may belong to a number's text; the run is cut at the first other byte and then
// checked against the JSON grammar.
constexpr std::array<bool, 256> MakeNumberTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['+'] = t['.'] = t['e'] = t['E'] = true;
  return t;
}
constexpr std::array<bool, 256> kNumberByte = MakeNumberTable();

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

const core::Error& ErrMaxDepth() {
  static const core::Error err = core::New("depth: maximum");
  return err;
}

core::Error SyntaxError(std::string_view text) {
  return core::Error(
      std::make_shared<const core::NumError>("ParseFloat", std::string(text), core::ErrSyntax()));
}

// Checks a number's text against the JSON grammar. The first byte is known to be '-' or a digit.
core::Error ValidateNumber(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  if (s[0] == '-') {
    i = 1;
    if (i < n && s[i] == '-') return core::New("double minus");
  }
  if (i == n) return core::New("empty");
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '0') {
    if (i + 1 < n && IsDigit(static_cast<unsigned char>(s[i + 1]))) {
      return core::New("leading zero");
    }
    ++i;
  } else if (IsDigit(c)) {
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return core::New("leading " + core::QuoteRune(c));
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n) return core::New("dot as last char");
    if (!IsDigit(static_cast<unsigned char>(s[i]))) return core::New("no digit after dot");
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !IsDigit(static_cast<unsigned char>(s[i]))) return SyntaxError(s);
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i != n) return SyntaxError(s);
  return {};
}

// Exact powers of ten that a double holds without rounding.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

enum class NumberScan { kExact, kValid, kInvalid };

// One pass over a number at s[i] (known to start with '-' or a digit): checks the JSON grammar
// and, for the common case of request bodies ("52.5", "-1.25": at most 15 significant digits
// and a small decimal exponent), computes the value. Then mantissa and power of ten are exact
// doubles and one multiplication or division rounds correctly. kValid means well-formed but
// left to the full converter; kInvalid sends the caller to ValidateNumber for the reason. *end
// is the end of the number's run of bytes.
NumberScan ScanNumberFast(std::string_view s, size_t i, size_t* end, double* out) {
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && IsDigit(static_cast<unsigned char>(s[k])); };
  const bool neg = s[i] == '-';
  if (neg) ++i;
  uint64_t mant = 0;
  int digits = 0;  // significant digits taken into mant
  int exp10 = 0;
  auto take = [&](char c) {
    if (mant == 0 && c == '0') return;
    mant = mant * 10 + static_cast<uint64_t>(c - '0');
    ++digits;
  };
  if (!digit(i)) return NumberScan::kInvalid;
  if (s[i] == '0') {
    ++i;
    if (digit(i)) return NumberScan::kInvalid;
  } else {
    for (; digit(i) && digits < 16; ++i) take(s[i]);
  }
  while (digit(i)) {  // more than 15 significant digits
    ++i;
    ++digits;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return NumberScan::kInvalid;
    for (; digit(i); ++i) {
      if (digits < 16) {
        take(s[i]);
        --exp10;
      } else {
        ++digits;
      }
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (!digit(i)) return NumberScan::kInvalid;
    int e = 0;
    for (; digit(i); ++i) {
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    exp10 += eneg ? -e : e;
  }
  *end = i;
  if (i < n && kNumberByte[static_cast<unsigned char>(s[i])]) return NumberScan::kInvalid;
  if (digits > 15) return NumberScan::kValid;
  double v;
  if (mant == 0) {
    v = 0;
  } else if (exp10 >= 0 && exp10 <= 22) {
    v = static_cast<double>(mant) * kPow10[exp10];
  } else if (exp10 < 0 && exp10 >= -22) {
    v = static_cast<double>(mant) / kPow10[-exp10];
  } else {
    return NumberScan::kValid;
  }
  *out = neg ? -v : v;
  return NumberScan::kExact;
}

}  // namespace

core::Error BadByteError(unsigned char c, size_t offset) {
  std::string text = "unexpected byte ";
  text += std::to_string(c);
  text += ' ';
  text += core::QuoteRune(c);
  text += " at ";
  text += std::to_string(offset);
  return core::New(std::move(text));
}

const core::Error& ErrUnexpectedEOF() {
  static const core::Error err = core::New("unexpected EOF");
  return err;
}

void JsonReader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
}

bool JsonReader::AtEnd() {
  SkipSpace();
  return pos_ == in_.size();
}

JsonReader::Kind JsonReader::Next() {
  SkipSpace();
  if (pos_ == in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case '"':
      return Kind::kString;
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kInvalid;
  }
}

core::Error JsonReader::Consume(char c) {
  SkipSpace();
  if (pos_ == in_.size()) return ErrUnexpectedEOF();
  if (in_[pos_] != c) return BadByteError(static_cast<unsigned char>(in_[pos_]), pos_);
  ++pos_;
  return {};
}

core::Error JsonReader::Literal(std::string_view word) {
  for (char want : word) {
    if (pos_ == in_.size()) return ErrUnexpectedEOF();
    if (in_[pos_] != want) return BadByteError(static_cast<unsigned char>(in_[pos_]), pos_);
    ++pos_;
  }
  return {};
}

core::Error JsonReader::IncDepth() {
  if (++depth_ > kMaxDepth) return ErrMaxDepth();
  return {};
}

core::Error JsonReader::Null() {
  SkipSpace();
  return Literal("null");
}

core::Error JsonReader::Bool(bool* out) {
  SkipSpace();
  if (pos_ == in_.size()) return ErrUnexpectedEOF();
  if (in_[pos_] == 't') {
    *out = true;
    return Literal("true");
  }
  if (in_[pos_] == 'f') {
    *out = false;
    return Literal("false");
  }
  return BadByteError(static_cast<unsigned char>(in_[pos_]), pos_);
}

core::Error JsonReader::ScanString(std::string_view* out, std::string* buf) {
  SkipSpace();
  if (pos_ == in_.size()) return ErrUnexpectedEOF();
  if (in_[pos_] != '"') return BadByteError(static_cast<unsigned char>(in_[pos_]), pos_);
  const size_t start = pos_ + 1;
  const size_t n = in_.size();
  size_t i = detail::FindStringStop(in_, start);
  if (i == n) return ErrUnexpectedEOF();
  if (in_[i] == '"') {
    *out = in_.substr(start, i - start);
    pos_ = i + 1;
    return {};
  }
  if (in_[i] != '\\') return BadByteError(static_cast<unsigned char>(in_[i]), i);
  buf->assign(in_.data() + start, i - start);
  pos_ = i;
  return Unescape(start, buf, out);
}

// Decodes the rest of a string that holds an escape; pos_ stands on the first backslash and
// buf holds the bytes before it.
core::Error JsonReader::Unescape(size_t /*start*/, std::string* buf, std::string_view* out) {
  const size_t n = in_.size();
  // Reads four hex digits at p into *r.
  auto read_u4 = [&](size_t p, uint32_t* r) -> core::Error {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (p + k >= n) return core::Wrap(ErrUnexpectedEOF(), "read u4");
      const auto c = static_cast<unsigned char>(in_[p + k]);
      const int h = HexValue(c);
      if (h < 0) return core::Wrap(BadByteError(c, p + k), "read u4");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *r = v;
    return {};
  };
  size_t i = pos_;
  while (i < n) {
    const auto c = static_cast<unsigned char>(in_[i]);
    if (c == '"') {
      *out = *buf;
      pos_ = i + 1;
      return {};
    }
    if (c < 0x20) return BadByteError(c, i);
    if (c != '\\') {
      buf->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= n) return ErrUnexpectedEOF();
    const auto e = static_cast<unsigned char>(in_[i + 1]);
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(e);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t r = 0;
        if (core::Error err = read_u4(i + 2, &r)) return err;
        i += 6;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a directly following low one; alone it stands for
          // nothing and becomes U+FFFD, as does a lone low surrogate.
          uint32_t lo = 0;
          if (i + 1 < n && in_[i] == '\\' && in_[i + 1] == 'u' && !read_u4(i + 2, &lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendUTF8(buf, r);
        continue;
      }
      default:
        return core::Wrap(BadByteError(e, i + 1), "bad escape");
    }
    buf->push_back(plain);
    i += 2;
  }
  return ErrUnexpectedEOF();
}

core::Error JsonReader::StrView(std::string_view* out) { return ScanString(out, &value_buf_); }

core::Error JsonReader::Str(std::string* out) {
  std::string_view s;
  if (core::Error err = ScanString(&s, &value_buf_)) return err;
  out->assign(s.data(), s.size());
  return {};
}

core::Error JsonReader::ScanNumber(std::string_view* text) {
  SkipSpace();
  if (pos_ == in_.size()) return ErrUnexpectedEOF();
  const auto c = static_cast<unsigned char>(in_[pos_]);
  if (c != '-' && !IsDigit(c)) return BadByteError(c, pos_);
  const size_t start = pos_;
  while (pos_ < in_.size() && kNumberByte[static_cast<unsigned char>(in_[pos_])]) ++pos_;
  *text = in_.substr(start, pos_ - start);
  if (core::Error err = ValidateNumber(*text)) return core::Wrap(err, "number");
  return {};
}

core::Error JsonReader::Float64(double* out) {
  SkipSpace();
  if (pos_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    size_t end = pos_;
    if (c == '-' || IsDigit(c)) {
      switch (ScanNumberFast(in_, pos_, &end, out)) {
        case NumberScan::kExact:
          pos_ = end;
          return {};
        case NumberScan::kValid: {
          core::Result<double> v = core::ParseFloat(in_.substr(pos_, end - pos_));
          pos_ = end;
          if (!v.ok()) return v.error();
          *out = *v;
          return {};
        }
        case NumberScan::kInvalid:
          break;
      }
    }
  }
  // Malformed or no number at all: the careful scan names the reason.
  std::string_view text;
  if (core::Error err = ScanNumber(&text)) return err;
  core::Result<double> v = core::ParseFloat(text);
  if (!v.ok()) return v.error();
  *out = *v;
  return {};
}

core::Error JsonReader::Obj(ObjectCallback f) {
  if (core::Error err = Consume('{')) return core::Wrap(err, "\"{\" expected");
  if (core::Error err = IncDepth()) return err;
  SkipSpace();
  if (pos_ == in_.size()) return core::Wrap(ErrUnexpectedEOF(), "'\"' or \"}\" expected");
  if (in_[pos_] == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  for (;;) {
    std::string_view key;
    if (core::Error err = ScanString(&key, &key_buf_)) return core::Wrap(err, "field name");
    if (core::Error err = Consume(':')) return core::Wrap(err, "\":\" expected");
    if (core::Error err = f(*this, key)) return core::Wrap(err, "callback");
    SkipSpace();
    if (pos_ == in_.size()) return core::Wrap(ErrUnexpectedEOF(), "\",\" or \"}\" expected");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == '}') {
      ++pos_;
      --depth_;
      return {};
    }
    return core::Wrap(BadByteError(c, pos_), "\"}\" expected");
  }
}

core::Error JsonReader::Arr(ArrayCallback f) {
  if (core::Error err = Consume('[')) return core::Wrap(err, "\"[\" expected");
  if (core::Error err = IncDepth()) return err;
  SkipSpace();
  if (pos_ == in_.size()) return core::Wrap(ErrUnexpectedEOF(), "value or \"]\" expected");
  if (in_[pos_] == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  for (;;) {
    if (core::Error err = f(*this)) return core::Wrap(err, "callback");
    SkipSpace();
    if (pos_ == in_.size()) return core::Wrap(ErrUnexpectedEOF(), "\",\" or \"]\" expected");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    return core::Wrap(BadByteError(c, pos_), "\"]\" expected");
  }
}

// Skips one value of any shape. Containers are tracked on an explicit stack of kind bits rather
// than by recursion, so the deepest input the depth limit admits costs a fixed 1.3 KiB of stack
// on any thread. A failure is reported as if each open container had wrapped it in turn:
// "array: object: str: unexpected EOF", outermost first.
core::Error JsonReader::Skip() {
  constexpr size_t kWords = (kMaxDepth + 1 + 63) / 64;
  std::array<uint64_t, kWords> kinds;  // bit set: object, clear: array
  int open = 0;
  auto push = [&](bool object) {
    const uint64_t bit = uint64_t{1} << (open % 64);
    uint64_t& w = kinds[static_cast<size_t>(open / 64)];
    if (open % 64 == 0) w = 0;  // a word's first use: the array is left uninitialized
    w = object ? (w | bit) : (w & ~bit);
    ++open;
  };
  auto top_is_object = [&] {
    const int i = open - 1;
    return (kinds[static_cast<size_t>(i / 64)] >> (i % 64)) & 1;
  };
  auto close = [&] {
    --open;
    --depth_;
  };
  const size_t n = in_.size();
  core::Error err;
  std::string_view scratch;

  enum class State { kValue, kKey, kAfter };
  State state = State::kValue;
  while (!err) {
    if (state == State::kValue) {
      SkipSpace();
      if (pos_ == n) {
        err = ErrUnexpectedEOF();
        break;
      }
      const auto c = static_cast<unsigned char>(in_[pos_]);
      state = State::kAfter;
      switch (c) {
        case '"':
          if (core::Error e = ScanString(&scratch, &value_buf_)) err = core::Wrap(e, "str");
          break;
        case 'n':
          err = Literal("null");
          break;
        case 't':
          err = Literal("true");
          break;
        case 'f':
          err = Literal("false");
          break;
        case '[':
        case '{': {
          ++pos_;
          const bool object = c == '{';
          push(object);
          if (core::Error e = IncDepth()) {
            err = core::Wrap(e, "inc");
            break;
          }
          SkipSpace();
          if (!object && pos_ == n) {
            err = core::Wrap(ErrUnexpectedEOF(), "value or \"]\" expected");
            break;
          }
          if (pos_ < n && in_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            close();
          } else {
            state = object ? State::kKey : State::kValue;
          }
          break;
        }
        default:
          if (c == '-' || IsDigit(c)) {
            err = ScanNumber(&scratch);
          } else {
            err = BadByteError(c, pos_);
          }
          break;
      }
    } else if (state == State::kKey) {
      SkipSpace();
      if (pos_ == n) {
        err = core::Wrap(ErrUnexpectedEOF(), "'\"' expected");
      } else if (in_[pos_] != '"') {
        err =
            core::Wrap(BadByteError(static_cast<unsigned char>(in_[pos_]), pos_), "'\"' expected");
      } else if (core::Error e = ScanString(&scratch, &value_buf_)) {
        err = core::Wrap(e, "read field name");
      } else if (core::Error e2 = Consume(':')) {
        err = core::Wrap(e2, "\":\" expected");
      } else {
        state = State::kValue;
      }
    } else {  // kAfter: a value has ended
      if (open == 0) return {};
      SkipSpace();
      const bool object = top_is_object();
      if (pos_ == n) {
        err = core::Wrap(ErrUnexpectedEOF(),
                         object ? "\",\" or \"}\" expected" : "\",\" or \"]\" expected");
        break;
      }
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == ',') {
        ++pos_;
        state = object ? State::kKey : State::kValue;
      } else if (c == (object ? '}' : ']')) {
        ++pos_;
        close();
      } else {
        err = core::Wrap(BadByteError(c, pos_), object ? "\"}\" expected" : "\"]\" expected");
      }
    }
  }

  if (open == 0) return err;
  // One node with the whole chain's text: wrapping level by level would copy the growing text
  // once per level, quadratic in the nesting depth.
  std::string text;
  text.reserve(static_cast<size_t>(open) * 8 + 64);
  for (int i = 0; i < open; ++i) {
    const bool object = (kinds[static_cast<size_t>(i / 64)] >> (i % 64)) & 1;
    text += object ? "object: " : "array: ";
  }
  text += err.Text();
  depth_ -= open;
  return core::WrapWithText(err, std::move(text));
}

}  // namespace velmora::rest
