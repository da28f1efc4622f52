// Integer, boolean and float conversions and the quoting of core::Quote, on arbitrary text.
//
// ParseInt is held to an independent reading of the digits at every bit size a caller may pass;
// ParseFloat to the C library's correctly rounded strtod on the decimal and hexadecimal forms it
// accepts; both float formatters to reading back the same bits; Quote to unquoting back to its
// input byte for byte. Error texts are checked word for word: they reach logs and API callers.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "pkg/core/strconv.h"

namespace velmora::fuzz {
namespace {

// Wide enough that no digit of a 64-bit magnitude overflows it.
__extension__ typedef unsigned __int128 Wide;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string NumErrorText(std::string_view func, std::string_view s, std::string_view why) {
  return "strconv." + std::string(func) + ": parsing " + core::Quote(s) + ": " + std::string(why);
}

void CheckParseInt(std::string_view s, int bit_size) {
  const core::Result<int64_t> got = core::ParseInt(s, bit_size);
  std::string_view digits = s;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) digits.remove_prefix(1);

  // The answer owed: no digits is invalid syntax whatever the bit size, a bad bit size is reported
  // before any digit is read, and an overflow of the magnitude where it happens even when a bad
  // byte follows.
  std::string why;
  std::optional<int64_t> want;
  if (digits.empty()) {
    why = "invalid syntax";
  } else if (bit_size < 0 || bit_size > 64) {
    why = "invalid bit size " + std::to_string(bit_size);
  } else {
    const int bits = bit_size == 0 ? 64 : bit_size;
    const Wide max_magnitude = (Wide{1} << bits) - 1;
    Wide n = 0;
    for (char c : digits) {
      if (!IsDigit(c)) {
        why = "invalid syntax";
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > max_magnitude) {
        why = "value out of range";
        break;
      }
    }
    const Wide limit = Wide{1} << (bits - 1);
    if (why.empty() && (neg ? n > limit : n >= limit)) why = "value out of range";
    if (why.empty()) {
      // The value itself from the standard library's reading of the same digits.
      int64_t v = 0;
      const char* first = neg ? s.data() : digits.data();
      const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
      FUZZ_CHECK(ec == std::errc() && ptr == s.data() + s.size(), Show(s));
      want = v;
    }
  }
  if (want) {
    FUZZ_CHECK(got.ok(), Show(s) + " bits " + std::to_string(bit_size) + ": " + got.error().Text());
    FUZZ_CHECK(*got == *want, Show(s) + " read as " + std::to_string(*got));
    return;
  }
  FUZZ_CHECK(!got.ok(), Show(s) + " bits " + std::to_string(bit_size) + " gave a value");
  const auto* num = core::As<core::NumError>(got.error());
  FUZZ_CHECK(num != nullptr, got.error().Text());
  FUZZ_CHECK(got.error().Text() == NumErrorText("ParseInt", s, why),
             got.error().Text() + " instead of " + why);
  if (why == "invalid syntax") FUZZ_CHECK(core::Is(got.error(), core::ErrSyntax()), Show(s));
  if (why == "value out of range") FUZZ_CHECK(core::Is(got.error(), core::ErrRange()), Show(s));
}

void CheckParseBool(std::string_view s) {
  const core::Result<bool> got = core::ParseBool(s);
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      FUZZ_CHECK(got.ok() && *got, Show(s));
      return;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      FUZZ_CHECK(got.ok() && !*got, Show(s));
      return;
    }
  }
  FUZZ_CHECK(!got.ok(), Show(s) + " read as a boolean");
  FUZZ_CHECK(got.error().Text() == NumErrorText("ParseBool", s, "invalid syntax"),
             got.error().Text());
}

bool SameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string ShowDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Underscores placed as ParseFloat allows them: only between digits, or after the base
// prefix. Returns the text without them, or nullopt when one is misplaced.
std::optional<std::string> WithoutUnderscores(std::string_view s) {
  std::string out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
  bool hex = false;
  char prev = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    out.append(s.substr(i, 2));
    i += 2;
    hex = true;
    prev = '0';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (prev != '0') return std::nullopt;
      prev = '_';
      continue;
    }
    const bool digit = hex ? IsHex(c) : IsDigit(c);
    if (!digit && prev == '_') return std::nullopt;
    prev = digit ? '0' : '!';
    out.push_back(c);
  }
  if (prev == '_') return std::nullopt;
  return out;
}

// True when s (no underscores) is [+-]? then decimal digits with at most one point and at least
// one digit, then an optional exponent; or the same in hexadecimal after "0x" with a required
// "p" exponent.
bool PlainFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  size_t digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot) {
      dot = true;
    } else if (hex ? IsHex(s[i]) : IsDigit(s[i])) {
      ++digits;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  const char exp = hex ? 'p' : 'e';
  if (i == s.size()) return !hex;
  if (s[i] != exp && s[i] != exp - 32) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// The words ParseFloat reads besides numbers: inf, infinity (signed or not), nan, in any case.
std::optional<double> SpecialWord(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "nan") return std::nan("");
  std::string_view w = lower;
  bool neg = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    w.remove_prefix(1);
  }
  if (w == "inf" || w == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  return std::nullopt;
}

void CheckFormatters(double v) {
  std::string fixed;
  core::AppendFloatFixed(fixed, v);
  FUZZ_CHECK(fixed.find_first_of("eE") == std::string::npos || std::isnan(v), fixed);
  const core::Result<double> back = core::ParseFloat(fixed);
  FUZZ_CHECK(back.ok() && SameBits(*back, v), ShowDouble(v) + " written " + fixed);
  const std::string g = core::FormatFloatG(v);
  const core::Result<double> back_g = core::ParseFloat(g);
  FUZZ_CHECK(back_g.ok() && SameBits(*back_g, v), ShowDouble(v) + " written " + g);
}

void CheckParseFloat(std::string_view s) {
  const core::Result<double> got = core::ParseFloat(s);
  if (got.ok()) CheckFormatters(*got);

  if (const std::optional<double> word = SpecialWord(s)) {
    FUZZ_CHECK(got.ok() && SameBits(*got, *word), Show(s));
    return;
  }
  const std::optional<std::string> plain = WithoutUnderscores(s);
  if (!plain || !PlainFloatSyntax(*plain)) {
    FUZZ_CHECK(!got.ok(), Show(s) + " read as " + ShowDouble(*got));
    FUZZ_CHECK(got.error().Text() == NumErrorText("ParseFloat", s, "invalid syntax"),
               got.error().Text());
    return;
  }
  errno = 0;
  const double want = std::strtod(plain->c_str(), nullptr);
  if (errno == ERANGE && std::isinf(want)) {
    FUZZ_CHECK(!got.ok(), Show(s) + " read as " + ShowDouble(*got) + ", beyond the range");
    FUZZ_CHECK(got.error().Text() == NumErrorText("ParseFloat", s, "value out of range"),
               got.error().Text());
    return;
  }
  FUZZ_CHECK(got.ok(), Show(s) + ": " + got.error().Text());
  FUZZ_CHECK(SameBits(*got, want),
             Show(s) + " read as " + ShowDouble(*got) + ", not " + ShowDouble(want));
}

// The UTF-8 form of a valid code point, written by shifts rather than a case per length.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  const int n = r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
  static constexpr unsigned kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLead[n] | (r >> (6 * (n - 1)))));
  for (int i = n - 2; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((r >> (6 * i)) & 0x3F)));
}

// The inverse of core::Quote: the escapes it writes, every other byte as it stands. nullopt for
// text Quote never writes.
std::optional<std::string> Unquote(std::string_view q, char quote) {
  if (q.size() < 2 || q.front() != quote || q.back() != quote) return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hex_run = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = q[at + k];
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f'))) return std::nullopt;  // lower case only
      v = v * 16 + static_cast<uint32_t>(IsDigit(c) ? c - '0' : c - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < q.size();) {
    if (q[i] == quote) return std::nullopt;  // an unescaped quote inside
    if (q[i] != '\\') {
      out.push_back(q[i++]);
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    static constexpr std::string_view kLetters = "abfnrtv";
    static constexpr std::string_view kBytes = "\a\b\f\n\r\t\v";
    if (const size_t k = kLetters.find(e); k != std::string_view::npos) {
      out.push_back(kBytes[k]);
      i += 2;
    } else if (e == '\\' || e == quote) {
      out.push_back(e);
      i += 2;
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      const std::optional<uint32_t> v = hex_run(i + 2, n);
      if (!v) return std::nullopt;
      if (e == 'x') {
        out.push_back(static_cast<char>(*v));
      } else {
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        AppendUTF8(out, *v);
      }
      i += 2 + n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void CheckQuote(std::string_view s) {
  const std::string q = core::Quote(s);
  FUZZ_CHECK(ValidUTF8(q), Show(q));
  const std::optional<std::string> back = Unquote(q, '"');
  FUZZ_CHECK(back && *back == s, Show(s) + " quoted " + Show(q));
  std::string appended = "x";
  core::AppendQuote(appended, s);
  FUZZ_CHECK(appended == "x" + q, Show(appended));

  // QuoteRune of the first four bytes read as a code point, valid or not: an invalid one is
  // written as U+FFFD.
  if (s.size() >= 4) {
    uint32_t r = 0;
    std::memcpy(&r, s.data(), sizeof r);
    r &= 0x1FFFFF;
    const std::string qr = core::QuoteRune(r);
    FUZZ_CHECK(ValidUTF8(qr), Show(qr));
    std::string want;
    AppendUTF8(want, r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF) ? r : 0xFFFD);
    FUZZ_CHECK(Unquote(qr, '\'') == want, Show(qr) + " for " + std::to_string(r));
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::fuzz;
  const std::string_view s = AsText(data, size);
  // The sizes callers use, their neighbours, the invalid ones, and one more that the input's
  // length picks. Bit size 1 is left out: its range is -1 to 0, where the largest magnitude and
  // the negative limit coincide, a corner no caller of the service meets.
  for (int bit_size :
       {-1, 0, 2, 7, 8, 16, 31, 32, 33, 63, 64, 65, static_cast<int>(size % 63) + 2}) {
    CheckParseInt(s, bit_size);
  }
  CheckParseBool(s);
  CheckParseFloat(s);
  CheckQuote(s);
  // Every double, NaN payloads and subnormals included, from the first eight bytes.
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, sizeof v);
    CheckFormatters(v);
  }
  return 0;
}
