#include "internal/pkg/grib/util.h"

#include <chrono>
#include <cstdio>

#include "pkg/core/filepath.h"
#include "pkg/core/strconv.h"

namespace velmora::grib {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;

// Reads exactly n decimal digits from the front of s.
bool TakeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// The errors of a name that is no cycle, in the form operators know from the service's other
// time errors: the element that the rest of the text failed, quoted with the layout's name for it
// ("parsing time \"2025x622_12\" as \"20060102_15\": cannot parse \"x622_12\" as \"01\""), or a
// value out of its range ("parsing time \"20251322_12\": month out of range").
core::Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return core::New("parsing time " + core::Quote(value) + " as \"20060102_15\": cannot parse " +
                   core::Quote(rest) + " as " + core::Quote(elem));
}
core::Error OutOfRange(std::string_view value, std::string_view what) {
  return core::New("parsing time " + core::Quote(value) + ": " + std::string(what) +
                   " out of range");
}

core::Result<core::TimePoint> ParseRunText(std::string_view value) {
  std::string_view s = value;
  int year = 0, month = 0, day = 0, hour = 0;
  if (!TakeDigits(s, 4, year)) return CannotParse(value, s, "2006");
  if (!TakeDigits(s, 2, month)) return CannotParse(value, s, "01");
  if (month < 1 || month > 12) return OutOfRange(value, "month");
  if (!TakeDigits(s, 2, day)) return CannotParse(value, s, "02");
  if (day < 1 || day > 31) return OutOfRange(value, "day");
  if (s.empty() || s.front() != '_') return CannotParse(value, s, "_");
  s.remove_prefix(1);
  if (!TakeDigits(s, 2, hour)) return CannotParse(value, s, "15");
  if (hour > 23) return OutOfRange(value, "hour");
  if (!s.empty()) {
    return core::New("parsing time " + core::Quote(value) + ": extra text: " + core::Quote(s));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return OutOfRange(value, "day");
  // A TimePoint counts nanoseconds in 64 bits, 1677-09-21 to 2262-04-11; the comparison is made
  // in hours, since converting an hour outside that span to nanoseconds would overflow.
  constexpr auto kFirst = std::chrono::time_point_cast<hours>(core::TimePoint::min());
  constexpr auto kLast = std::chrono::time_point_cast<hours>(core::TimePoint::max());
  const auto at = std::chrono::sys_days(ymd) + hours(hour);
  if (at < kFirst || at > kLast) return OutOfRange(value, "time");
  return core::TimePoint(at);
}

}  // namespace

core::TimePoint nearestRun(core::TimePoint t) {
  const auto day = floor<days>(t);
  const auto h = floor<hours>(t - day).count();
  return day + hours(h - h % 6);
}

core::TimePoint RunToFetch(const core::Clock& clock) {
  return nearestRun(clock.Now() - kPublicationDelay);
}

std::string RunDate(core::TimePoint run) {
  const std::chrono::year_month_day ymd{floor<days>(run)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

int RunHour(core::TimePoint run) {
  return static_cast<int>(floor<hours>(run - floor<days>(run)).count());
}

std::string fileName(core::TimePoint run, int64_t step) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "gfs.t%02dz.pgrb2.0p50.f%03lld", RunHour(run),
                static_cast<long long>(step));
  return buf;
}

std::string ForecastPath(std::string_view dir, core::TimePoint run, int64_t step) {
  return core::JoinPath(dir, fileName(run, step));
}

std::string ForecastUrl(std::string_view base, std::string_view date, int hour, int64_t step) {
  char tail[96];
  std::snprintf(tail, sizeof tail, "/%02d/atmos/gfs.t%02dz.pgrb2.0p50.f%03lld", hour, hour,
                static_cast<long long>(step));
  std::string out;
  out.reserve(base.size() + date.size() + 64);
  out.append(base).append("/gfs.").append(date).append(tail);
  return out;
}

core::Result<Horizon> Horizon::OfHours(int64_t hours) {
  if (hours < kDefaultHours || hours > kLongestHours || hours % kStepHours != 0) {
    return core::New("forecast horizon must be a multiple of 3 hours from 48 to 240, got " +
                     std::to_string(hours));
  }
  return Horizon(hours);
}

std::vector<int64_t> Horizon::Steps() const {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(StepCount()));
  for (int64_t t = 0; t < StepCount(); ++t) out.push_back(StepHour(t));
  return out;
}

std::string CubeExtension(Horizon horizon) {
  return horizon.IsDefault() ? ".cube" : ".h" + std::to_string(horizon.Hours());
}

namespace {

// "20250622_12" followed by ending.
std::string RunFile(std::string_view dir, core::TimePoint run, const std::string& ending) {
  char hour[16];
  std::snprintf(hour, sizeof hour, "_%02d", RunHour(run));
  return core::JoinPath(dir, RunDate(run) + hour + ending);
}

}  // namespace

std::string CubePath(std::string_view dir, core::TimePoint run, Horizon horizon) {
  return RunFile(dir, run, CubeExtension(horizon));
}

std::string HeightsPath(std::string_view dir, core::TimePoint run, Horizon horizon) {
  return RunFile(dir, run, (horizon.IsDefault() ? "" : CubeExtension(horizon)) + ".heights");
}

core::Result<core::TimePoint> ParseCubeName(std::string_view path) {
  std::string name = core::BaseName(path);
  constexpr std::string_view kExt = ".cube";
  if (std::string_view(name).ends_with(kExt)) name.resize(name.size() - kExt.size());
  return ParseRunText(name);
}

core::Result<core::TimePoint> ParseCubeName(std::string_view path, Horizon horizon) {
  std::string name = core::BaseName(path);
  const std::string ext = CubeExtension(horizon);
  if (!std::string_view(name).ends_with(ext)) {
    return core::New("cube file name " + name + " does not end in " + ext);
  }
  name.resize(name.size() - ext.size());
  return ParseRunText(name);
}

}  // namespace velmora::grib
