#include "pkg/core/duration.h"

#include <cstdint>

#include "pkg/core/detail/time_quote.h"

namespace velmora::core {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN

Error Invalid(std::string_view orig) {
  return New("time: invalid duration " + detail::TimeQuote(orig));
}

// The unit's length in nanoseconds, 0 for an unknown unit.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;  // µs and μs
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]* from s into x; false when the number exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; digits beyond what 63 bits hold only stop adding precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Invalid(orig);  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return New("time: missing unit in duration " + detail::TimeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return New("time: unknown unit " + detail::TimeQuote(u) + " in duration " +
                 detail::TimeQuote(orig));
    }
    if (v > kMagnitudeLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double holds f * unit / scale to the nanosecond: it is at most one hour in ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMagnitudeLimit) return Invalid(orig);
    }
    d += v;
    if (d > kMagnitudeLimit) return Invalid(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));  // 2^63 negates to INT64_MIN
  if (d > kMagnitudeLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of end; returns the new front and sets v to the integer part.
char* FmtFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FmtInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t d = dur.count();
  const bool neg = d < 0;
  uint64_t u = static_cast<uint64_t>(d);
  if (neg) u = 0 - u;

  if (u < kSecond) {
    // Below a second the unit shrinks: "1.5ms", "250µs", "42ns".
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FmtFrac(w, u, prec);
    w = FmtInt(w, u);
  } else {
    *--w = 's';
    w = FmtFrac(w, u, 9);
    w = FmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FmtInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = FmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

double Seconds(Duration d) {
  const int64_t ns = d.count();
  const int64_t sec = ns / 1000000000;
  const int64_t frac = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(frac) / 1e9;
}

}  // namespace velmora::core
