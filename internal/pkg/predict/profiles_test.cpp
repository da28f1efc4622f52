/*
 * Compares the table of profile rows with the two copies kept in the page's script and markup, and
 * checks that ParseRequest asks for parameters in the order of the rows. Two strict readers turn
 * the sources into plain containers, or into an error that stops the test. Two comparison
 * functions then set these against kProfileRows and return a list of problems, where an empty list
 * means agreement. The page's sources are found through VELMORA_SOURCE_DIR, so those two tests
 * need that variable set. The remaining tests feed the readers and comparisons made-up input and
 * expect exact messages in exact order, so changing a wording or the order of the checks means
 * changing the expected texts too.
 */
#include "internal/pkg/predict/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/predict/request.h"

namespace velmora::predict {
namespace {

// ---- The page's copies of the table, as read from its sources.

// PROFILE_FIELDS of app.js: each profile with the parameters the page sends for it, in order.
using PageFields = std::vector<std::pair<std::string, std::vector<std::string>>>;
// index.html's data-profiles: each form field's parameter with the profiles that show it.
using PageShown = std::map<std::string, std::set<std::string>>;

std::string LineOf(std::string_view text, size_t at) {
  size_t line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  return "line " + std::to_string(line);
}

// Reads `const PROFILE_FIELDS = {key: ['a', 'b'], ...};` out of a script. Only that shape is
// accepted: identifier keys, arrays of quoted strings without escapes, white space, commas (a
// trailing one allowed). Anything else is an error rather than a guess, so that a rewritten table
// is noticed here instead of silently compared as something else.
core::Result<PageFields> ParseProfileFields(std::string_view js) {
  constexpr std::string_view kStart = "const PROFILE_FIELDS = {";
  const size_t start = js.find(kStart);
  if (start == std::string_view::npos) return core::New("no \"const PROFILE_FIELDS = {\"");
  // The search resumes one character after the first match so that it does not find that match
  // again. With two tables there would be no telling which one the page uses.
  if (js.find(kStart, start + 1) != std::string_view::npos) {
    return core::New("\"const PROFILE_FIELDS = {\" twice");
  }
  // The one cursor of the whole reader. The lambdas below capture it by reference and move it, and
  // between steps it stands on the first character not yet consumed.
  size_t i = start + kStart.size();
  // The cast matters because std::isspace is undefined for a negative char, which a byte of
  // non-ASCII text can be.
  auto skip_space = [&] {
    while (i < js.size() && std::isspace(static_cast<unsigned char>(js[i]))) ++i;
  };
  // Describes the character under the cursor, so it has to be called before i moves past the
  // offending one. A line break is spelled out in words to keep the message on one line.
  auto unexpected = [&](std::string_view wanted) {
    std::string got = "the end";
    if (i < js.size()) {
      got = js[i] == '\n' ? "a line break" : std::string{'\'', js[i], '\''};
    }
    return core::New("PROFILE_FIELDS, " + LineOf(js, i) + ": " + got + " where " +
                     std::string(wanted) + " was expected");
  };
  // Reads one token into *out and leaves i just behind it. An empty core::Error means success,
  // which is why the callers can write `if (core::Error err = word(...)) return err`.
  auto word = [&](bool quoted, std::string* out) -> core::Error {
    if (quoted) {
      if (i >= js.size() || (js[i] != '\'' && js[i] != '"')) return unexpected("a quoted string");
      // The string ends at the next quote of the same kind as the opening one, so 'a' and "a" both
      // read as a, and the other kind of quote may stand inside.
      const char quote = js[i++];
      const size_t end = js.find(quote, i);
      if (end == std::string_view::npos) return unexpected("a closing quote");
      *out = std::string(js.substr(i, end - i));
      // A backslash could have escaped the quote that was just taken for the end, and a line break
      // means the search ran on to a quote of a later line. In both cases the text found is not
      // the string the script means.
      if (out->find_first_of("\\\n") != std::string::npos) return unexpected("a plain string");
      i = end + 1;
      return {};
    }
    // A bare key is made of lower-case letters and underscores. Another character ends the word,
    // and the check for ':' then reports it, unless it comes first and leaves the word empty.
    const size_t from = i;
    while (i < js.size() && (std::islower(static_cast<unsigned char>(js[i])) || js[i] == '_')) ++i;
    if (i == from) return unexpected("a profile name");
    *out = std::string(js.substr(from, i - from));
    return {};
  };

  PageFields fields;
  for (;;) {
    skip_space();
    // Testing for '}' at the top of the loop lets both an empty table and a trailing comma
    // through. At the end of the text the loop goes on to word, which reports that a profile name
    // was expected.
    if (i < js.size() && js[i] == '}') break;
    std::string profile;
    if (core::Error err = word(false, &profile)) return err;
    skip_space();
    if (i >= js.size() || js[i] != ':') return unexpected("':'");
    ++i;
    skip_space();
    if (i >= js.size() || js[i] != '[') return unexpected("'['");
    ++i;
    std::vector<std::string> names;
    for (;;) {
      skip_space();
      if (i < js.size() && js[i] == ']') break;
      // The name is read straight into a new last element. If it cannot be read, the half-filled
      // list is dropped together with the error return.
      if (core::Error err = word(true, &names.emplace_back())) return err;
      skip_space();
      // After a string only a comma or the closing bracket may follow. The comma is consumed here,
      // while the bracket is left for the check at the top of the loop, so ['a' 'b'] fails at the
      // second opening quote.
      if (i < js.size() && js[i] == ',') {
        ++i;
      } else if (i >= js.size() || js[i] != ']') {
        return unexpected("',' or ']'");
      }
    }
    ++i;  // the ']'
    fields.emplace_back(std::move(profile), std::move(names));
    skip_space();
    // The same scheme one level up: a comma is consumed, and a '}' stays for the top of the outer
    // loop to end the table.
    if (i < js.size() && js[i] == ',') {
      ++i;
    } else if (i >= js.size() || js[i] != '}') {
      return unexpected("',' or '}'");
    }
  }
  ++i;  // the '}'
  // No white space is skipped here, so the semicolon has to follow the brace directly.
  if (i >= js.size() || js[i] != ';') return unexpected("';'");
  // `{}` has the accepted shape, so it gets past the loop and needs its own refusal.
  if (fields.empty()) return core::New("PROFILE_FIELDS is empty");
  return fields;
}

// The value of attribute `name` in the tag text `tag` ("<input id=\"x\" ...>"), if it has one.
std::optional<std::string> Attribute(std::string_view tag, std::string_view name) {
  // The leading space is part of the search, so that asking for id does not match the tail of
  // data-id: in `<input data-id="a" id="x">` the result is x. An attribute with an empty value
  // gives an empty string, not nullopt.
  std::string key = " ";
  key.append(name).append("=\"");
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + key.size();
  const size_t end = tag.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(from, end - from));
}

// Reads the elements with a data-profiles attribute out of the page. An element that holds one
// form control (input, select, textarea) is the field of the parameter its id names; one that
// holds none is text (a help line) and says nothing of parameters. Any other shape (a control of
// its own carrying data-profiles, two controls in one element, an element nested in one of its
// own kind) is an error, as the comparison could not tell what it means.
core::Result<PageShown> ParseDataProfiles(std::string_view html) {
  PageShown shown;
  constexpr std::string_view kAttribute = " data-profiles=\"";
  // `at` is the offset of the space before the attribute name, since kAttribute begins with it.
  for (size_t at = html.find(kAttribute); at != std::string_view::npos;
       at = html.find(kAttribute, at + 1)) {
    const std::string where = "index.html, " + LineOf(html, at);
    // The nearest '<' to the left must open the tag that holds the attribute. If a '>' comes
    // between the two, that tag had already ended and the match is text: in `<p>Set
    // data-profiles=...` the '<' is at 0, the '>' at 2 and the match at 6.
    const size_t open = html.rfind('<', at);
    const size_t open_end = html.find('>', at);
    if (open == std::string_view::npos || open_end == std::string_view::npos ||
        html.find('>', open) < at) {
      return core::New(where + ": data-profiles outside a tag");
    }
    size_t name_end = open + 1;
    while (name_end < html.size() && std::isalpha(static_cast<unsigned char>(html[name_end]))) {
      ++name_end;
    }
    const std::string tag(html.substr(open + 1, name_end - open - 1));
    // A control has no content to search for a field, so the attribute belongs on the element
    // wrapped around it. The tag name is empty when no letter follows the '<', as in a closing
    // tag.
    if (tag.empty() || tag == "input" || tag == "select" || tag == "textarea") {
      return core::New(where + ": data-profiles on <" + tag + ">, not on an element around it");
    }
    const std::string profiles = *Attribute(html.substr(open, open_end - open), "data-profiles");
    // Takes the first closing tag of the same name as the end of the element. That holds only if
    // no element of that name is nested inside, because the first closing tag would then belong to
    // the inner one; the check on `inside` below refuses such markup.
    const size_t close = html.find("</" + tag + ">", open_end);
    if (close == std::string_view::npos) return core::New(where + ": <" + tag + "> never closed");
    const std::string_view inside = html.substr(open_end + 1, close - open_end - 1);
    if (inside.find("<" + tag) != std::string_view::npos) {
      return core::New(where + ": a <" + tag + "> inside the <" + tag + "> with data-profiles");
    }
    std::vector<std::string> controls;
    // Collects the ids grouped by kind of control rather than in page order, which does not matter
    // because more than one is an error.
    for (std::string_view control : {"<input", "<select", "<textarea"}) {
      for (size_t c = inside.find(control); c != std::string_view::npos;
           c = inside.find(control, c + 1)) {
        // If the control has no '>' inside the element, end is npos and substr cuts the length
        // down to the rest of the text.
        const size_t end = inside.find('>', c);
        std::optional<std::string> id = Attribute(inside.substr(c, end - c), "id");
        if (!id) return core::New(where + ": a form control without an id");
        controls.push_back(*id);
      }
    }
    if (controls.empty()) continue;
    if (controls.size() > 1) return core::New(where + ": more than one form control");
    // The map is keyed by id, so a second element for the same parameter would otherwise merge its
    // profiles into the first and the duplicate would go unnoticed.
    if (shown.contains(controls[0])) {
      return core::New(where + ": a second field for " + controls[0]);
    }
    // Creates the entry and fills it with the words of the attribute: "a_profile b_profile" gives
    // two profiles. White space of any length separates them, and a value of nothing but spaces
    // leaves the set empty, which is refused below.
    std::set<std::string>& set = shown[controls[0]];
    std::istringstream words(profiles);
    for (std::string profile; words >> profile;) set.insert(profile);
    if (set.empty()) return core::New(where + ": the field of " + controls[0] + " has no profile");
  }
  // Also reached when the page has only help lines, since those are skipped without an entry.
  if (shown.empty()) return core::New("index.html: no field has data-profiles");
  return shown;
}

// ---- The comparison, naming every profile and parameter where the page and the engine differ.

std::vector<std::string> KeysOf(const ProfileRow& row) {
  // Optional parameters and those that another can replace are included, because the page has to
  // know of them as well. For custom_profile this gives ascent_rate, burst_altitude, descent_rate,
  // ascent_curve, descent_curve.
  std::vector<std::string> keys;
  for (const ProfileParameter& p : row.parameters) keys.emplace_back(ParameterKey(p.parameter));
  return keys;
}

// Two names give "[a, b]" and an empty list gives "[]".
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return "[" + out + "]";
}

// Problems come out in a fixed order: profiles named twice, then the differences row by row, then
// the profiles unknown to the rows. The tests compare the whole list, so this order is part of the
// result.
std::vector<std::string> CompareFields(const PageFields& page, std::span<const ProfileRow> rows) {
  std::vector<std::string> out;
  // Holds pointers into `page` to avoid copying the lists, so it must not outlive the argument.
  std::map<std::string, const std::vector<std::string>*> by_profile;
  for (const auto& [profile, names] : page) {
    // emplace does not overwrite, so the first of two entries is the one compared below and the
    // second is only reported.
    if (!by_profile.emplace(profile, &names).second) {
      out.push_back("app.js PROFILE_FIELDS names " + profile + " twice");
    }
  }
  std::set<std::string> known;
  for (const ProfileRow& row : rows) {
    const std::string profile(ProfileName(row));
    known.insert(profile);
    const auto it = by_profile.find(profile);
    if (it == by_profile.end()) {
      out.push_back("app.js PROFILE_FIELDS has no " + profile);
      continue;
    }
    const std::vector<std::string>& sent = *it->second;
    const std::vector<std::string> read = KeysOf(row);
    // The sets answer which names are missing or surplus; the vectors are kept because the order
    // of the names and their repetitions are lost in a set.
    const std::set<std::string> sent_set(sent.begin(), sent.end());
    const std::set<std::string> read_set(read.begin(), read.end());
    for (const std::string& name : read) {
      if (!sent_set.contains(name)) {
        out.push_back("app.js PROFILE_FIELDS: " + profile + " lacks " + name +
                      ", which the engine reads for it");
      }
    }
    for (const std::string& name : sent) {
      if (!read_set.contains(name)) {
        out.push_back("app.js PROFILE_FIELDS: " + profile + " sends " + name +
                      ", which the engine does not read for it");
      }
    }
    // Repetition is checked before order. With ascent_rate given twice for reverse_profile the
    // sets are equal but the lists hold 4 and 3 names, so they could not be compared position by
    // position.
    if (sent_set.size() != sent.size()) {
      out.push_back("app.js PROFILE_FIELDS: " + profile +
                    " lists a parameter twice: " + Joined(sent));
    } else if (sent_set == read_set && sent != read) {
      // Here both lists hold the same names without repeats, so one index serves both. Only the
      // first difference is named, as one misplaced name shifts others: a swap of the first two
      // would otherwise be reported twice.
      for (size_t i = 0; i < read.size(); ++i) {
        if (sent[i] != read[i]) {
          out.push_back("app.js PROFILE_FIELDS: " + profile + " has " + sent[i] +
                        " where the engine reads " + read[i] + " (page " + Joined(sent) +
                        ", engine " + Joined(read) + ")");
          break;
        }
      }
    }
  }
  for (const auto& [profile, names] : page) {
    if (!known.contains(profile)) {
      out.push_back("app.js PROFILE_FIELDS has " + profile +
                    ", a profile the engine does not know");
    }
  }
  return out;
}

// Works by parameter, not by profile as CompareFields does, because that is how the markup is
// keyed. It first goes through what the rows read, then through what the page has, and the order
// of the messages follows from that.
std::vector<std::string> CompareShown(const PageShown& page, std::span<const ProfileRow> rows) {
  std::vector<std::string> out;
  PageShown engine;
  std::set<std::string> known;
  for (const ProfileRow& row : rows) {
    known.insert(std::string(ProfileName(row)));
    // Turns the rows inside out: ascent_rate collects all four profiles, stop_datetime only
    // float_profile.
    for (const std::string& key : KeysOf(row)) engine[key].insert(std::string(ProfileName(row)));
  }
  for (const auto& [name, profiles] : engine) {
    const auto it = page.find(name);
    // A parameter without a field is reported once, instead of once for each profile that reads
    // it.
    if (it == page.end()) {
      out.push_back("index.html has no data-profiles field for " + name);
      continue;
    }
    for (const std::string& profile : profiles) {
      if (!it->second.contains(profile)) {
        out.push_back("index.html: " + profile + " hides " + name +
                      ", which the engine reads for it");
      }
    }
    for (const std::string& profile : it->second) {
      // Profiles the rows do not know are left to the last loop, which reports them as unknown;
      // without the second condition they would be reported twice.
      if (!profiles.contains(profile) && known.contains(profile)) {
        out.push_back("index.html: " + profile + " shows " + name +
                      ", which the engine does not read for it");
      }
    }
  }
  for (const auto& [name, profiles] : page) {
    // An ensemble's spread of a parameter is shown where the parameter is.
    constexpr std::string_view kSpread = "_spread";
    // A spread field must list exactly the profiles of its base: ascent_rate_spread is compared
    // with the set of ascent_rate. If no row reads the base, the name falls through and is
    // reported as an ordinary field.
    if (name.ends_with(kSpread)) {
      const std::string base = name.substr(0, name.size() - kSpread.size());
      const auto it = engine.find(base);
      if (it != engine.end() && it->second != profiles) {
        out.push_back("index.html: the field of " + name + " is shown for " +
                      Joined({profiles.begin(), profiles.end()}) + ", " + base + " for " +
                      Joined({it->second.begin(), it->second.end()}));
      }
      // The rows have no parameter named after the spread, so going on would wrongly report the
      // field as one that no profile reads.
      if (it != engine.end()) continue;
    }
    if (!engine.contains(name)) {
      out.push_back("index.html: the field of " + name +
                    " has data-profiles, but no profile of the engine reads " + name);
    }
    // Runs even for a field that was just reported as unread, so one field can produce both kinds
    // of message.
    for (const std::string& profile : profiles) {
      if (!known.contains(profile)) {
        out.push_back("index.html: the field of " + name + " names " + profile +
                      ", a profile the engine does not know");
      }
    }
  }
  return out;
}

// Returns an empty string after recording a failure. GoogleTest's fatal macros return void and
// cannot be used in a function with a result, so the callers end their test with
// ASSERT_FALSE(empty()).
std::string ReadSource(const std::string& relative) {
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "VELMORA_SOURCE_DIR is not set: run the test through ctest";
    return "";
  }
  const std::string path = std::string(source) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a line break before each problem rather than after it, so the list can follow a heading
// directly and an empty list adds nothing.
std::string Lines(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += "\n  " + p;
  return out;
}

// ---- The tests.

TEST(ProfilesTest, ThePageSendsWhatTheEngineReadsInTheSameOrder) {
  const std::string js = ReadSource("web/page/app.js");
  // Ends the test here, so that a source that could not be read is not reported a second time as a
  // script without a table.
  ASSERT_FALSE(js.empty());
  core::Result<PageFields> page = ParseProfileFields(js);
  ASSERT_TRUE(page.ok()) << "web/page/app.js: " << page.error().Text();
  const std::vector<std::string> problems = CompareFields(*page, kProfileRows);
  EXPECT_TRUE(problems.empty()) << "web/page/app.js and internal/pkg/predict/profiles.h disagree:"
                                << Lines(problems);
}

// Checks which profiles show a field, not the order of the fields on the page, as PageShown is a
// map of sets.
TEST(ProfilesTest, ThePageShowsTheFieldsEachProfileReads) {
  const std::string html = ReadSource("web/page/index.html");
  ASSERT_FALSE(html.empty());
  core::Result<PageShown> page = ParseDataProfiles(html);
  ASSERT_TRUE(page.ok()) << "web/page/index.html: " << page.error().Text();
  const std::vector<std::string> problems = CompareShown(*page, kProfileRows);
  EXPECT_TRUE(problems.empty())
      << "web/page/index.html and internal/pkg/predict/profiles.h disagree:" << Lines(problems);
}

// The page's copy is only worth comparing if the table is what ParseRequest does: with the launch
// alone it names the row's parameters one by one as they are missing, in the row's order, and
// skips a parameter once the one replacing it is given.
TEST(ProfilesTest, ParseRequestNamesTheMissingParametersInTheRowsOrder) {
  using P = rest::PredictionParameters;
  // A valid value for each parameter.
  auto give = [](P& p, FlightParameter f) {
    // A new FlightParameter needs a case here. Without one nothing is set, and the test below
    // would get the same parameter named as missing again.
    switch (f) {
      case FlightParameter::kAscentRate:
        p.AscentRate.SetTo(5);
        break;
      case FlightParameter::kBurstAltitude:
        p.BurstAltitude.SetTo(30000);
        break;
      case FlightParameter::kDescentRate:
        p.DescentRate.SetTo(5);
        break;
      case FlightParameter::kFloatAltitude:
        p.FloatAltitude.SetTo(25000);
        break;
      case FlightParameter::kStopDatetime:
        p.StopDatetime.SetTo(core::ParseRFC3339("2025-06-22T18:00:00Z").value());
        break;
      case FlightParameter::kAscentCurve:
        p.AscentCurve.SetTo("0:5,30000:4");
        break;
      case FlightParameter::kDescentCurve:
        p.DescentCurve.SetTo("0:5,30000:20");
        break;
    }
  };
  for (const ProfileRow& row : kProfileRows) {
    // The two passes differ only for custom_profile, the one row with optional parameters: with
    // its curves given, neither rate may be asked for.
    for (const bool with_optional : {false, true}) {
      SCOPED_TRACE(std::string(ProfileName(row)) +
                   (with_optional ? ", optional parameters given" : ", required only"));
      // A fresh request for each pass, with the launch set but without launch_altitude, so the
      // first missing parameter is expected to come from the row.
      P p;
      p.LaunchLatitude.SetTo(52.2);
      p.LaunchLongitude.SetTo(0.1);
      p.LaunchDatetime.SetTo(core::ParseRFC3339("2025-06-22T12:00:00Z").value());
      p.Profile.SetTo(rest::PredictionParametersProfile(row.name));
      std::set<FlightParameter> given;
      // The optional ones are all set before the walk, because a curve stands later in the row
      // than the rate it replaces.
      if (with_optional) {
        for (const ProfileParameter& f : row.parameters) {
          if (f.optional) {
            give(p, f.parameter);
            given.insert(f.parameter);
          }
        }
      }
      for (const ProfileParameter& f : row.parameters) {
        // For custom_profile this leaves ascent_rate, burst_altitude and descent_rate in the first
        // pass, and burst_altitude alone in the second.
        if (f.optional || (f.replaced_by && given.contains(*f.replaced_by))) continue;
        // Parses before the parameter is given, so the error has to name exactly this one. Giving
        // it at the end of the turn is what makes the next turn's error move on to the next
        // parameter.
        core::Result<Request> r = ParseRequest(rest::OptPredictionParameters(p), {});
        ASSERT_FALSE(r.ok()) << ParameterKey(f.parameter) << " is not needed";
        const errcodes::ErrorCode* code = errcodes::AsErrorCode(r.error());
        ASSERT_NE(code, nullptr) << r.error().Text();
        EXPECT_EQ(code->Message, "missing parameter");
        EXPECT_EQ(code->Details, ParameterKey(f.parameter));
        give(p, f.parameter);
      }
      // Everything required has been given by now, so the request must parse; an error here would
      // mean that ParseRequest needs something the row does not list.
      core::Result<Request> r = ParseRequest(rest::OptPredictionParameters(p), {});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->profile, row.profile);
    }
  }
}

// The comparison itself, on page tables that are wrong in each way the page could go wrong.
TEST(ProfilesTest, TheComparisonNamesTheProfileAndParameterThatDiffer) {
  // Builds a page table that agrees with the rows, so that the expected problems of a case come
  // from its one change alone.
  auto fields = [] {
    PageFields f;
    for (const ProfileRow& row : kProfileRows) {
      f.emplace_back(std::string(ProfileName(row)), KeysOf(row));
    }
    return f;
  };
  // The parameters of one profile of a page table that has it.
  auto keys = [](PageFields& f, std::string_view profile) -> std::vector<std::string>& {
    // The list is returned by reference, so that push_back, pop_back and swap in the cases change
    // the page table itself.
    auto it = std::find_if(f.begin(), f.end(), [&](const auto& e) { return e.first == profile; });
    EXPECT_NE(it, f.end()) << profile;
    return it->second;
  };
  struct Case {
    const char* name;
    std::function<void(PageFields&)> change;
    std::vector<std::string> problems;
  };
  // The changes rely on the order of the rows and of their parameters: erasing index 1 removes
  // float_profile, and pop_back on its list removes stop_datetime.
  const std::vector<Case> cases = {
      {"the same", [](PageFields&) {}, {}},
      {"a parameter left out",
       [&](PageFields& f) { keys(f, "float_profile").pop_back(); },
       {"app.js PROFILE_FIELDS: float_profile lacks stop_datetime, which the engine reads for it"}},
      {"a parameter too many",
       [&](PageFields& f) { keys(f, "standard_profile").push_back("float_altitude"); },
       {"app.js PROFILE_FIELDS: standard_profile sends float_altitude, which the engine does not "
        "read for it"}},
      {"two parameters swapped",
       [&](PageFields& f) {
         std::vector<std::string>& k = keys(f, "custom_profile");
         std::swap(k[0], k[1]);
       },
       {"app.js PROFILE_FIELDS: custom_profile has burst_altitude where the engine reads "
        "ascent_rate (page [burst_altitude, ascent_rate, descent_rate, ascent_curve, "
        "descent_curve], engine [ascent_rate, burst_altitude, descent_rate, ascent_curve, "
        "descent_curve])"}},
      {"a parameter twice",
       [&](PageFields& f) { keys(f, "reverse_profile").push_back("ascent_rate"); },
       {"app.js PROFILE_FIELDS: reverse_profile lists a parameter twice: [ascent_rate, "
        "burst_altitude, descent_rate, ascent_rate]"}},
      {"a profile left out",
       [](PageFields& f) { f.erase(f.begin() + 1); },
       {"app.js PROFILE_FIELDS has no float_profile"}},
      {"a profile twice",
       [](PageFields& f) { f.push_back(f.front()); },
       {"app.js PROFILE_FIELDS names standard_profile twice"}},
      {"a profile the engine does not know",
       [](PageFields& f) { f.emplace_back("tethered_profile", std::vector<std::string>{}); },
       {"app.js PROFILE_FIELDS has tethered_profile, a profile the engine does not know"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFields page = fields();
    c.change(page);
    // Compares the complete list, so a case also fails when its change sets off an additional
    // message.
    EXPECT_EQ(CompareFields(page, kProfileRows), c.problems);
  }
}

TEST(ProfilesTest, TheFieldComparisonNamesTheProfileAndParameterThatDiffer) {
  // Builds the same inverted map as CompareShown does from the rows, so an unchanged copy must
  // give no problems.
  auto shown = [] {
    PageShown s;
    for (const ProfileRow& row : kProfileRows) {
      for (const std::string& key : KeysOf(row)) s[key].insert(std::string(ProfileName(row)));
    }
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(PageShown&)> change;
    std::vector<std::string> problems;
  };
  // The unknown profile added to ascent_rate is expected to yield a single message, which holds
  // CompareShown to not reporting it as surplus as well.
  const std::vector<Case> cases = {
      {"the same", [](PageShown&) {}, {}},
      {"hidden where it is read",
       [](PageShown& s) { s["burst_altitude"].erase("custom_profile"); },
       {"index.html: custom_profile hides burst_altitude, which the engine reads for it"}},
      {"shown where it is not read",
       [](PageShown& s) { s["descent_rate"].insert("float_profile"); },
       {"index.html: float_profile shows descent_rate, which the engine does not read for it"}},
      {"no field",
       [](PageShown& s) { s.erase("stop_datetime"); },
       {"index.html has no data-profiles field for stop_datetime"}},
      {"a field no profile reads",
       [](PageShown& s) { s["payload_mass"] = {"standard_profile"}; },
       {"index.html: the field of payload_mass has data-profiles, but no profile of the engine "
        "reads payload_mass"}},
      {"a profile the engine does not know",
       [](PageShown& s) { s["ascent_rate"].insert("tethered_profile"); },
       {"index.html: the field of ascent_rate names tethered_profile, a profile the engine does "
        "not know"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageShown page = shown();
    c.change(page);
    EXPECT_EQ(CompareShown(page, kProfileRows), c.problems);
  }
}

// The readers take the shapes the page has and refuse, with a reason, the ones they cannot be
// sure of.
TEST(ProfilesTest, TheScriptsTableIsReadStrictly) {
  // The order of the profiles counts in the comparison too, as PageFields is a vector.
  const PageFields two = {{"standard_profile", {"ascent_rate", "burst_altitude"}},
                          {"float_profile", {"float_altitude"}}};
  struct Case {
    const char* name;
    std::string js;
    std::string error;  // empty: reads as `two`
  };
  const std::vector<Case> cases = {
      {"one line",
       "const PROFILE_FIELDS = {standard_profile: ['ascent_rate', 'burst_altitude'], "
       "float_profile: [\"float_altitude\"]};",
       ""},
      {"trailing commas and lines",
       "x;\n  const PROFILE_FIELDS = {\n    standard_profile: ['ascent_rate', 'burst_altitude',],\n"
       "    float_profile: ['float_altitude'],\n  };\n",
       ""},
      {"missing", "const FIELDS = {};", "no \"const PROFILE_FIELDS = {\""},
      {"a spread", "const PROFILE_FIELDS = {standard_profile: [...BASE]};",
       "PROFILE_FIELDS, line 1: '.' where a quoted string was expected"},
      {"a comment inside",
       "const PROFILE_FIELDS = {\n  // the usual\n  standard_profile: ['ascent_rate']};",
       "PROFILE_FIELDS, line 2: '/' where a profile name was expected"},
      {"a quoted key", "const PROFILE_FIELDS = {'standard_profile': ['ascent_rate']};",
       "PROFILE_FIELDS, line 1: ''' where a profile name was expected"},
      {"a missing comma", "const PROFILE_FIELDS = {standard_profile: ['ascent_rate' 'x']};",
       "PROFILE_FIELDS, line 1: ''' where ',' or ']' was expected"},
      {"unterminated", "const PROFILE_FIELDS = {standard_profile: ['ascent_rate'",
       "PROFILE_FIELDS, line 1: the end where ',' or ']' was expected"},
      {"no semicolon", "const PROFILE_FIELDS = {standard_profile: ['ascent_rate']}\n",
       "PROFILE_FIELDS, line 1: a line break where ';' was expected"},
      {"empty", "const PROFILE_FIELDS = {};", "PROFILE_FIELDS is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<PageFields> got = ParseProfileFields(c.js);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, two);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// For a failing case only the message is compared, so its `shown` stays empty. In the first case
// the help line adds no entry of its own, and the result holds just x and y.
TEST(ProfilesTest, ThePagesFieldsAreReadStrictly) {
  struct Case {
    const char* name;
    std::string html;
    PageShown shown;
    std::string error;  // empty: reads as shown
  };
  const std::vector<Case> cases = {
      {"fields and a help line",
       "<div class=\"field\" data-profiles=\"a_profile b_profile\">\n<label for=\"x\">X</label>\n"
       "<input id=\"x\" name=\"x\"></div>\n<p class=\"help\" data-profiles=\"b_profile\">Help</p>\n"
       "<div data-profiles=\"b_profile\" hidden><select id=\"y\"></select></div>",
       {{"x", {"a_profile", "b_profile"}}, {"y", {"b_profile"}}},
       ""},
      {"none", "<div><input id=\"x\"></div>", {}, "index.html: no field has data-profiles"},
      {"in text",
       "<p>Set data-profiles=\"a_profile\" on a field</p>",
       {},
       "index.html, line 1: data-profiles outside a tag"},
      {"on the control itself",
       "<div>\n<input id=\"x\" data-profiles=\"a_profile\"></div>",
       {},
       "index.html, line 2: data-profiles on <input>, not on an element around it"},
      {"two controls",
       "<div data-profiles=\"a_profile\"><input id=\"x\"><input id=\"y\"></div>",
       {},
       "index.html, line 1: more than one form control"},
      {"nested",
       "<div data-profiles=\"a_profile\"><div><input id=\"x\"></div></div>",
       {},
       "index.html, line 1: a <div> inside the <div> with data-profiles"},
      {"never closed",
       "<div data-profiles=\"a_profile\"><input id=\"x\">",
       {},
       "index.html, line 1: <div> never closed"},
      {"no id",
       "<div data-profiles=\"a_profile\"><input name=\"x\"></div>",
       {},
       "index.html, line 1: a form control without an id"},
      {"a field twice",
       "<div data-profiles=\"a_profile\"><input id=\"x\"></div>\n"
       "<div data-profiles=\"b_profile\"><input id=\"x\"></div>",
       {},
       "index.html, line 2: a second field for x"},
      {"no profile",
       "<div data-profiles=\" \"><input id=\"x\"></div>",
       {},
       "index.html, line 1: the field of x has no profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<PageShown> got = ParseDataProfiles(c.html);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.shown);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::predict
