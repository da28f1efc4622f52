/*
 * Turns the text index of a forecast file into the byte ranges worth fetching. ParseInventory cuts
 * the text into lines, ParseLine splits a line into views of that text, and Wanted decides whether
 * its field counts. Lines that share an offset are folded into one message, and a second pass
 * turns the messages that count into ranges, each ending where the next listed message begins.
 * That pass relies on the offsets rising, which the first one enforces.
 */
#include "internal/pkg/grib/decode/inventory.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "internal/pkg/grib/decode/grid_scan.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/strconv.h"

namespace velmora::grib::decode {
namespace {

// The views point into the inventory text and are valid only as long as it is.
struct Line {
  int64_t message = 0;  // the number before any ".k"
  int64_t offset = 0;
  std::string_view cycle;
  std::string_view variable;
  std::string_view level;
};

// An empty string is not a number here, and signs and spaces are refused.
bool DigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// from_chars would accept a minus sign, so DigitsOnly runs first and "-5" fails. A number too
// large for int64_t fails through ec.
bool ToInt(std::string_view s, int64_t& out) {
  if (!DigitsOnly(s)) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next colon-separated field of s, removed from s.
std::string_view Take(std::string_view& s, bool& ok) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    // ok is cleared here and never set again, so a caller can take several fields in a row and
    // test it once at the end.
    ok = false;
    return {};
  }
  std::string_view field = s.substr(0, colon);
  s.remove_prefix(colon + 1);
  return field;
}

// Each of the six fields must be closed by a colon, so a line that stops right after its level is
// refused. Whatever follows the sixth is ignored.
core::Result<Line> ParseLine(std::string_view text) {
  bool ok = true;
  std::string_view rest = text;
  const std::string_view number = Take(rest, ok);
  const std::string_view offset = Take(rest, ok);
  const std::string_view date = Take(rest, ok);
  const std::string_view variable = Take(rest, ok);
  const std::string_view level = Take(rest, ok);
  (void)Take(rest, ok);  // the forecast: not needed to locate a message
  Line line;
  // For "24.2" the message is 24 and the part after the dot is only checked for digits; "24."
  // fails because that part is empty. Without a dot, substr takes the whole number.
  const size_t dot = number.find('.');
  if (!ok || !ToInt(number.substr(0, dot), line.message) ||
      (dot != std::string_view::npos && !DigitsOnly(number.substr(dot + 1))) ||
      !ToInt(offset, line.offset) || !date.starts_with("d=") || date.size() != 12 ||
      !DigitsOnly(date.substr(2)) || variable.empty() || level.empty()) {
    return core::New("not an inventory line: " + core::Quote(text));
  }
  line.cycle = date.substr(2);
  line.variable = variable;
  line.level = level;
  return line;
}

// Whether a level text names one of the cube's levels: "<number> mb", rounded to whole hPa.
bool CubeLevel(std::string_view level) {
  constexpr std::string_view kUnit = " mb";
  if (!level.ends_with(kUnit)) return false;
  const std::string number(level.substr(0, level.size() - kUnit.size()));
  // Keeps out signs, exponents, words such as "inf" and layers such as "500-300" before the text
  // is parsed.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
  auto value = core::ParseFloat(number);
  if (!value.ok() || !std::isfinite(*value)) return false;
  // Both sides are rounded, so 499.6 matches a level of 500, while 0.4 becomes 0.
  const double key = std::round(*value);
  for (double p : pressureLevels) {
    if (std::round(p) == key) return true;
  }
  return false;
}

// Whether the assembly takes the field of line: the rule GridOf applies to the messages
// themselves, in the inventory's words.
bool Wanted(const Line& line, const Selection& select) {
  const bool wind = line.variable == "UGRD" || line.variable == "VGRD";
  if (wind && CubeLevel(line.level)) return true;
  if (!select.heights) return false;
  if (line.variable == "HGT" && CubeLevel(line.level)) return true;
  if (wind && line.level == "10 m above ground") return true;
  return select.ground && line.variable == "HGT" && line.level == "surface";
}

}  // namespace

core::Result<WindRanges> ParseInventory(std::string_view inventory, core::TimePoint run,
                                        const Selection& select) {
  char hour[8];
  // Two digits, so that hour 6 gives "06" and matches the ten digits of a line's cycle.
  std::snprintf(hour, sizeof hour, "%02d", RunHour(run));
  const std::string want = RunDate(run) + hour;
  // One entry for each message rather than for each line; winds tells whether any of its fields
  // counts.
  struct Message {
    int64_t number;
    int64_t offset;
    bool winds;
  };
  std::vector<Message> messages;
  size_t lines = 0;
  while (!inventory.empty()) {
    const size_t eol = inventory.find('\n');
    std::string_view text = inventory.substr(0, eol);
    // A last line without a line break is taken whole, and the loop then ends.
    inventory.remove_prefix(eol == std::string_view::npos ? inventory.size() : eol + 1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    ++lines;
    auto line = ParseLine(text);
    if (!line.ok()) return line.error();
    // Checked on every line, whether or not its field counts, so an index that mixes cycles is
    // refused.
    if (line->cycle != want) {
      return core::New("inventory line " + core::Quote(text) + " is of cycle " +
                       std::string(line->cycle) + ", not " + want);
    }
    // Another field of the message before: it may make the message count but cannot undo that.
    if (!messages.empty() && line->offset == messages.back().offset) {
      if (line->message != messages.back().number) {
        return core::New("inventory line " + core::Quote(text) +
                         " shares its offset with another message");
      }
      messages.back().winds = messages.back().winds || Wanted(*line, select);
      continue;
    }
    // Equal offsets were dealt with above, so the offsets kept are strictly rising and no range
    // below can be empty.
    if (!messages.empty() && line->offset < messages.back().offset) {
      return core::New("inventory line " + core::Quote(text) + " goes back in the file");
    }
    messages.push_back({line->message, line->offset, Wanted(*line, select)});
  }
  if (lines == 0) return core::New("the inventory is empty");

  WindRanges out;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Skipped messages stay in the list until here because their offsets mark where the message
    // before them ends.
    if (!messages[i].winds) continue;
    // A message at 100 followed by one at 250 covers 100 to 249. Only the last message in the file
    // gets -1.
    const ByteRange r{messages[i].offset,
                      i + 1 < messages.size() ? messages[i + 1].offset - 1 : -1};
    out.messages.push_back(r);
    // 100 to 249 and 250 to 299 become 100 to 299. An open end of -1 belongs to the last message,
    // so nothing is ever compared with it afterwards.
    if (!out.merged.empty() && out.merged.back().last + 1 == r.first) {
      out.merged.back().last = r.last;
    } else {
      out.merged.push_back(r);
    }
  }
  if (out.messages.empty()) return core::New("the inventory lists no wind on the cube's levels");
  return out;
}

}  // namespace velmora::grib::decode
