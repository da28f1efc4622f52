#include "pkg/core/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

namespace velmora::core {

const Error& ErrSyntax() {
  static const Error err = New("invalid syntax");
  return err;
}

const Error& ErrRange() {
  static const Error err = New("value out of range");
  return err;
}

std::string NumError::Text() const {
  std::string out = "strconv.";
  out += func_;
  out += ": parsing ";
  AppendQuote(out, num_);
  out += ": ";
  out += err_.Text();
  return out;
}

namespace {

Error NewNumError(const char* func, std::string_view s, Error err) {
  return Error(std::make_shared<NumError>(func, std::string(s), std::move(err)));
}

char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Integers and booleans

Result<int64_t> ParseInt(std::string_view s, int bit_size) {
  constexpr const char* kFunc = "ParseInt";
  if (s.empty()) return NewNumError(kFunc, s, ErrSyntax());
  std::string_view digits = s;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return NewNumError(kFunc, s, ErrSyntax());
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return NewNumError(kFunc, s, New("invalid bit size " + std::to_string(bit_size)));
  }

  // The magnitude is accumulated unsigned and checked against 2^bit_size - 1 first: an overflow
  // is reported as soon as it happens, even if a bad byte follows ("99999999999999999999x").
  const uint64_t max_val = bit_size == 64 ? ~uint64_t{0} : (uint64_t{1} << bit_size) - 1;
  constexpr uint64_t kCutoff = ~uint64_t{0} / 10 + 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return NewNumError(kFunc, s, ErrSyntax());
    if (n >= kCutoff) return NewNumError(kFunc, s, ErrRange());
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n || n1 > max_val) return NewNumError(kFunc, s, ErrRange());
    n = n1;
  }
  const uint64_t limit = uint64_t{1} << (bit_size - 1);
  if (neg ? n > limit : n >= limit) return NewNumError(kFunc, s, ErrRange());
  // Negating in unsigned arithmetic keeps -2^63 well defined.
  return static_cast<int64_t>(neg ? 0 - n : n);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NewNumError("ParseBool", s, ErrSyntax());
}

// ---------------------------------------------------------------------------------------------
// Floats

namespace {

constexpr const char* kParseFloat = "ParseFloat";

// The words "inf", "infinity" (optionally signed) and "nan" (never signed) in any case.
// Returns the number of bytes consumed, 0 when s does not start with one of them.
size_t Special(std::string_view s, double& v) {
  if (s.empty()) return 0;
  size_t sign = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    sign = 1;
    s.remove_prefix(1);
  }
  auto common_prefix = [&](std::string_view word) {
    size_t n = 0;
    while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
    return n;
  };
  if (!s.empty() && Lower(s[0]) == 'i') {
    size_t n = common_prefix("infinity");
    // Anything between "inf" and "infinity" consumes only "inf"; the rest is then trailing junk.
    if (n > 3 && n < 8) n = 3;
    if (n == 3 || n == 8) {
      v = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return sign + n;
    }
  } else if (sign == 0 && !s.empty() && Lower(s[0]) == 'n' && common_prefix("nan") == 3) {
    v = std::numeric_limits<double>::quiet_NaN();
    return 3;
  }
  return 0;
}

// The syntax of a decimal or hexadecimal float and what the conversion needs from it.
struct FloatScan {
  bool ok = false;
  size_t n = 0;  // bytes that belong to the number
  bool neg = false;
  bool hex = false;
  bool underscores = false;
  bool trunc = false;     // hex: non-zero digits beyond the 16 kept in mantissa
  uint64_t mantissa = 0;  // hex: the first 16 significant digits
  int64_t exp = 0;        // hex: binary exponent of mantissa
  int64_t dp = 0;         // position of the decimal point relative to the first significant digit
};

// Underscores may only separate digits, or follow a base prefix: "1_000", "0x_1p4", not "1__0".
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

FloatScan ScanFloat(std::string_view s) {
  FloatScan r;
  size_t i = 0;
  if (i >= s.size()) return r;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    r.neg = true;
    ++i;
  }

  uint64_t base = 10;
  int max_mant_digits = 19;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    max_mant_digits = 16;
    i += 2;
    exp_char = 'p';
    r.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  int64_t nd = 0, nd_mant = 0, dp = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      r.underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
    } else if (IsDigit(c) || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      if (c == '0' && nd == 0) {  // leading zeros only move the point
        --dp;
        continue;
      }
      ++nd;
      if (nd_mant < max_mant_digits) {
        r.mantissa =
            r.mantissa * base + static_cast<uint64_t>(IsDigit(c) ? c - '0' : Lower(c) - 'a' + 10);
        ++nd_mant;
      } else if (c != '0') {
        r.trunc = true;
      }
    } else {
      break;
    }
  }
  if (!sawdigits) return r;
  if (!sawdot) dp = nd;
  if (base == 16) {
    dp *= 4;
    nd_mant *= 4;
  }

  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return r;
    int64_t esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || !IsDigit(s[i])) return r;
    int64_t e = 0;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        r.underscores = true;
        continue;
      }
      // Beyond 10000 the value is zero or infinite anyway; stop before e itself overflows.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (base == 16) {
    return r;  // a hexadecimal float needs its 'p' exponent
  }

  if (r.mantissa != 0) r.exp = dp - nd_mant;
  r.dp = dp;
  if (r.underscores && !UnderscoreOK(s.substr(0, i))) return r;
  r.n = i;
  r.ok = true;
  return r;
}

// Rounds a hexadecimal mantissa * 2^exp to the nearest double, ties to even.
Result<double> HexToDouble(std::string_view s, const FloatScan& f) {
  constexpr int kMantBits = 52;
  constexpr int kBias = -1023;
  constexpr int64_t kMaxExp = (1 << 11) + kBias - 2;
  constexpr int64_t kMinExp = kBias + 1;
  uint64_t mantissa = f.mantissa;
  int64_t exp = f.exp + kMantBits;

  // Normalize to a leading 1 followed by kMantBits bits and two rounding bits, the lowest of
  // which is sticky.
  while (mantissa != 0 && (mantissa >> (kMantBits + 2)) == 0) {
    mantissa <<= 1;
    --exp;
  }
  if (f.trunc) mantissa |= 1;
  while ((mantissa >> (1 + kMantBits + 2)) != 0) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  // Denormalize what is below the smallest normal exponent.
  while (mantissa > 1 && exp < kMinExp - 2) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  uint64_t round = mantissa & 3;
  mantissa >>= 2;
  round |= mantissa & 1;  // round half to even
  exp += 2;
  if (round == 3) {
    ++mantissa;
    if (mantissa == uint64_t{1} << (1 + kMantBits)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if ((mantissa >> kMantBits) == 0) exp = kBias;  // subnormal or zero
  if (exp > kMaxExp) return NewNumError(kParseFloat, s, ErrRange());
  uint64_t bits = mantissa & ((uint64_t{1} << kMantBits) - 1);
  bits |= static_cast<uint64_t>((exp - kBias) & 0x7FF) << kMantBits;
  if (f.neg) bits |= uint64_t{1} << 63;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

Result<double> DecimalToDouble(std::string_view s, const FloatScan& f) {
  // std::from_chars rounds correctly but takes no '+' and no underscores; drop them into a
  // stack buffer (only long numbers with underscores pay for a heap copy).
  const char* first = s.data();
  const char* last = s.data() + s.size();
  char small[128];
  std::string large;
  if (s[0] == '+') ++first;
  if (f.underscores) {
    char* out = small;
    if (s.size() > sizeof small) {
      large.resize(s.size());
      out = large.data();
    }
    char* const begin = out;
    for (const char* p = first; p != last; ++p) {
      if (*p != '_') *out++ = *p;
    }
    first = begin;
    last = out;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below half the smallest subnormal: the first is an
    // error, the second reads as a (signed) zero.
    if (f.dp > 0) return NewNumError(kParseFloat, s, ErrRange());
    return f.neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != last) return NewNumError(kParseFloat, s, ErrSyntax());
  return v;
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  if (const size_t n = Special(s, v); n != 0) {
    if (n != s.size()) return NewNumError(kParseFloat, s, ErrSyntax());
    return v;
  }
  const FloatScan f = ScanFloat(s);
  if (!f.ok || f.n != s.size()) return NewNumError(kParseFloat, s, ErrSyntax());
  return f.hex ? HexToDouble(s, f) : DecimalToDouble(s, f);
}

// ---------------------------------------------------------------------------------------------
// Quoting

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s (non-empty). Invalid, overlong, surrogate and
// out-of-range encodings yield U+FFFD with width 1: Quote writes that one byte as \x.., then
// reads on.
char32_t DecodeRune(std::string_view s, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return kRuneError;
  }
  if (s.size() <= need) return kRuneError;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kRuneError;
    r = (r << 6) | (b & 0x3F);
  }
  width = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t width;
    const char32_t r = DecodeRune(s, width);
    if (width == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  out.push_back('\'');
  AppendEscapedRune(out, ValidRune(r) ? r : kRuneError, '\'');
  out.push_back('\'');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Float formatting

namespace {

// The shortest digits that read back as a finite, non-zero |v|, as 0.d1d2...dn * 10^dp.
struct Digits {
  char d[17];
  int nd = 0;
  int dp = 0;
};

Digits ShortestDigits(double v) {
  // to_chars in scientific form gives the shortest round-trip digits; it is the digit string
  // and exponent that we lay out ourselves, so that large values get zeros after the
  // significant digits (1e23: a 1 and 23 zeros, not the binary value's 99999999999999991611392).
  char buf[32];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  out.dp = exp + 1;
  return out;
}

bool AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

void AppendFixed(std::string& out, const Digits& d) {
  if (d.dp > 0) {
    const int whole = d.dp < d.nd ? d.dp : d.nd;
    out.append(d.d, static_cast<size_t>(whole));
    out.append(static_cast<size_t>(d.dp - whole), '0');
  } else {
    out.push_back('0');
  }
  const int frac = d.nd - d.dp;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      const int k = d.dp + i;
      out.push_back(k >= 0 && k < d.nd ? d.d[k] : '0');
    }
  }
}

}  // namespace

void AppendFloatFixed(std::string& out, double v) {
  if (AppendSpecial(out, v)) return;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  AppendFixed(out, ShortestDigits(v));
}

std::string FormatFloatG(double v) {
  std::string out;
  if (AppendSpecial(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  const Digits d = ShortestDigits(v);
  int exp = d.dp - 1;
  if (exp >= -4 && exp < 6) {
    AppendFixed(out, d);
    return out;
  }
  out.push_back(d.d[0]);
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.d + 1, static_cast<size_t>(d.nd - 1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp >= 100) out.push_back(static_cast<char>('0' + exp / 100));
  out.push_back(static_cast<char>('0' + exp / 10 % 10));
  out.push_back(static_cast<char>('0' + exp % 10));
  return out;
}

}  // namespace velmora::core
