#include "pkg/core/datetime.h"

#include <cstdint>
#include <optional>

#include "pkg/core/detail/time_quote.h"

namespace velmora::core {

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<int64_t>(y - era * 400);
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed) from the front of s.
bool Getnum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The errors of ParseRFC3339: the element of the layout that the rest of the input failed
// ("cannot parse \"x\" as \"2006\""), or a value out of range ("month out of range").
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    std::string text = "parsing time ";
    detail::AppendTimeQuote(text, input_);
    text += " as ";
    detail::AppendTimeQuote(text, kLayout);
    text += ": cannot parse ";
    detail::AppendTimeQuote(text, value_elem);
    text += " as ";
    detail::AppendTimeQuote(text, layout_elem);
    return New(std::move(text));
  }

  Error WithMessage(std::string_view message) const {
    std::string text = "parsing time ";
    detail::AppendTimeQuote(text, input_);
    text += message;
    return New(std::move(text));
  }

  Error OutOfRange(std::string_view what) const {
    return WithMessage(": " + std::string(what) + " out of range");
  }

 private:
  std::string_view input_;
};

}  // namespace

Result<DateTime> ParseRFC3339(std::string_view s) {
  const Parser p(s);
  std::string_view value = s;
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  // "2006"
  if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
      !IsDigit(value, 3)) {
    return p.CannotParse(value, "2006");
  }
  const int year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);

  // "-01"
  if (!skip('-')) return p.CannotParse(value, "-");
  std::string_view hold = value;
  int month = 0;
  if (!Getnum(value, true, month)) return p.CannotParse(hold, "01");
  if (month < 1 || month > 12) return p.OutOfRange("month");

  // "-02"; the day is checked against the month once everything else has parsed.
  if (!skip('-')) return p.CannotParse(value, "-");
  hold = value;
  int day = 0;
  if (!Getnum(value, true, day)) return p.CannotParse(hold, "02");

  // "T15": one digit is enough ("T9:30:00" is 09:30), unlike every other field
  if (!skip('T')) return p.CannotParse(value, "T");
  hold = value;
  int hour = 0;
  if (!Getnum(value, false, hour)) return p.CannotParse(hold, "15");
  if (hour >= 24) return p.OutOfRange("hour");

  // ":04"
  if (!skip(':')) return p.CannotParse(value, ":");
  hold = value;
  int minute = 0;
  if (!Getnum(value, true, minute)) return p.CannotParse(hold, "04");
  if (minute >= 60) return p.OutOfRange("minute");

  // ":05" with an optional fraction of any length, "." or ","; digits past the ninth are cut.
  if (!skip(':')) return p.CannotParse(value, ":");
  hold = value;
  int second = 0;
  if (!Getnum(value, true, second)) return p.CannotParse(hold, "05");
  if (second >= 60) return p.OutOfRange("second");
  int64_t nanos = 0;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
    size_t n = 1;
    int scale = 9;
    while (IsDigit(value, n)) {
      if (scale > 0) {
        nanos = nanos * 10 + (value[n] - '0');
        --scale;
      }
      ++n;
    }
    while (scale-- > 0) nanos *= 10;
    value.remove_prefix(n);
  }

  // "Z07:00"
  hold = value;
  int offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || value[3] != ':') return p.CannotParse(hold, "Z07:00");
    const char sign = value[0];
    std::string_view hh = value.substr(1, 2);
    std::string_view mm = value.substr(4, 2);
    value.remove_prefix(6);
    int hr = 0, min = 0;
    const bool digits = Getnum(hh, true, hr) && Getnum(mm, true, min);
    // Offsets of 24 hours or 60 minutes do occur in the wild; beyond that is nonsense. Both at
    // once would be written back as "+25:00", which no reader takes, so the minutes are refused.
    if (min > 60 || (hr == 24 && min == 60)) return p.OutOfRange("time zone offset minute");
    if (hr > 24) return p.OutOfRange("time zone offset hour");
    if (!digits || (sign != '+' && sign != '-')) return p.CannotParse(hold, "Z07:00");
    offset = (hr * 60 + min) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!value.empty()) {
    std::string message = ": extra text: ";
    detail::AppendTimeQuote(message, value);
    return p.WithMessage(message);
  }

  if (day < 1 || day > DaysIn(month, year)) return p.OutOfRange("day");

  // Years 0000 to 9999 and offsets within a day keep this far inside 64 bits.
  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return DateTime{secs, static_cast<int32_t>(nanos), offset};
}

std::optional<TimePoint> DateTime::Instant() const {
  int64_t secs = seconds;
  int64_t frac = nanos;
  // Borrow a second for negative instants so that the very first one, -2^63 ns, is reachable.
  if (secs < 0 && frac > 0) {
    ++secs;
    frac -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return std::nullopt;
  }
  return TimePoint(Duration(ns));
}

DateTime AtOffset(TimePoint t, int32_t offset_sec) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  return DateTime{secs, static_cast<int32_t>(frac), offset_sec};
}

DateTime UTC(TimePoint t) { return AtOffset(t, 0); }

namespace {

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--w = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (end - w < width) *--w = '0';
  if (neg) *--w = '-';
  out.append(w, end);
}

void AppendRFC3339(std::string& out, const DateTime& t, bool with_nanos) {
  // The fields are normalised here rather than trusted, and the local time is reached through
  // days and the second of the day, so that no value can overflow on the way.
  int64_t days = t.seconds / 86400;
  int64_t sec_of_day = t.seconds % 86400 + t.nanos / kNanosPerSecond + t.offset_sec;
  int64_t nanos = t.nanos % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --sec_of_day;
  }
  days += sec_of_day / 86400;
  sec_of_day %= 86400;
  if (sec_of_day < 0) {
    sec_of_day += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, sec_of_day / 3600, 2);
  out.push_back(':');
  AppendDigits(out, sec_of_day / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, sec_of_day % 60, 2);
  if (with_nanos && nanos != 0) {
    char frac[10];
    frac[0] = '.';
    int n = 9;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    while (frac[n] == '0') --n;
    out.append(frac, static_cast<size_t>(n + 1));
  }
  if (t.offset_sec == 0) {
    out.push_back('Z');
    return;
  }
  // Whole minutes only, truncated toward zero (-3690 s is "-01:01"): RFC 3339 has no seconds there.
  int zone = t.offset_sec / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendDigits(out, zone / 60, 2);
  out.push_back(':');
  AppendDigits(out, zone % 60, 2);
}

}  // namespace

void AppendRFC3339(std::string& out, const DateTime& t) { AppendRFC3339(out, t, false); }

void AppendRFC3339Nano(std::string& out, const DateTime& t) { AppendRFC3339(out, t, true); }

std::string FormatRFC3339(const DateTime& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

std::string FormatRFC3339Nano(const DateTime& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

}  // namespace velmora::core
