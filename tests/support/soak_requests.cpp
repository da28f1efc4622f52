/*
 * Makes the soak's HTTP requests for the prediction route, valid and deliberately wrong ones, and
 * judges the answers. RequestMaker draws a row of kKinds by weight and calls its build function,
 * which returns the complete bytes to send. The builders with flight parameters first draw a valid
 * flight as a list of key and JSON text, then spoil it where the kind calls for that, and write it
 * out as a JSON body or a query string. One generator feeds both the choice of kind and its
 * parameters, so an added or dropped draw changes the requests that follow for the same seed.
 * CheckAnswer holds an answer against the same table row.
 */
#include "tests/support/soak_requests.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pkg/core/datetime.h"
#include "tests/support/http_client.h"
#include "tests/support/json_value.h"

namespace velmora::support {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr std::string_view kRoute = "/api/v1/prediction";
const std::string kJson = "Content-Type: application/json";

// One member of a parameter record: its key and its value as JSON text.
struct Field {
  std::string key;
  // String values keep their quotes here: Body copies the text as it stands, and Query takes a
  // leading quote as the sign of a string to unwrap.
  std::string json;
};
using Fields = std::vector<Field>;

// Fixed-point, never an exponent: Num(52.25, 4) gives 52.2500. Text beyond 63 characters would be
// cut off, far more than the magnitudes drawn here need.
std::string Num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Appended piece by piece: g++ 12 sees overlapping copies in `"\"" + s + "\""` (-Wrestrict).
std::string Quoted(std::string_view s) {
  // Nothing is escaped, so s must hold no quote, backslash or control character. Query relies on
  // this too: it strips the outer quotes and undoes no escapes.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// An RFC 3339 text of t, mostly in UTC and now and then at another offset, as clients send them.
std::string TimeText(Draw& d, core::TimePoint t) {
  // Seconds east of UTC: +02:00, -05:30, +14:00 and -12:00. In the negative half-hour offset both
  // terms are subtracted, giving -19800.
  static constexpr int32_t kOffsets[] = {2 * 3600, -5 * 3600 - 1800, 14 * 3600, -12 * 3600};
  const int32_t offset = d.Chance(0.8) ? 0 : kOffsets[d.Below(std::size(kOffsets))];
  return Quoted(core::FormatRFC3339(core::AtOffset(t, offset)));
}

// From 7 h to one second short of 27 h after the cycle, in whole seconds. OutOfTime picks its
// launch times and its late stop well outside this window.
core::TimePoint LaunchTime(Draw& d, core::TimePoint cycle) {
  return cycle + hours(7) + seconds(d.Below(20 * 3600));
}

// Replaces the value in place, or appends the key if the flight has none. Pushing a second entry
// instead would send the key twice, which is a decoding error of its own (see UndecodableQuery)
// and would hide the fault a builder means to send.
void Set(Fields& fields, std::string_view key, std::string json) {
  for (Field& f : fields) {
    if (f.key == key) {
      f.json = std::move(json);
      return;
    }
  }
  fields.push_back({std::string(key), std::move(json)});
}

// Does nothing when the key is absent, so a caller that needs a parameter to go missing must name
// one the flight is sure to have.
void Remove(Fields& fields, std::string_view key) {
  std::erase_if(fields, [&](const Field& f) { return f.key == key; });
}

// A flight's parameters, with the launch they were drawn for.
struct Flight {
  Fields fields;
  // Kept as a time because the field holds only text, perhaps at another offset; stop times are
  // reckoned from it.
  core::TimePoint launch;
  double altitude = 0;  // of the launch
};

// The launch of a flight: somewhere on the globe (longitudes beyond 180 as well, which the service
// takes modulo 360), at sea level (given or left to the default) or a little above.
Flight Launch(Draw& d, core::TimePoint cycle, std::string_view profile) {
  Flight f;
  f.launch = LaunchTime(d, cycle);
  // A braced list is evaluated from left to right, so latitude, longitude and time are drawn in
  // this order.
  f.fields = {{"launch_latitude", Num(d.Uniform(-80, 80), 4)},
              {"launch_longitude", Num(d.Uniform(-180, 360), 4)},
              {"launch_datetime", TimeText(d, f.launch)}};
  // Of all flights, 40% leave the altitude out, 18% (0.6 × 0.3) give an explicit 0 and 42% give
  // one up to 2000. When it is left out, f.altitude stays 0, so the limits computed from it still
  // hold.
  if (d.Chance(0.6)) {
    f.altitude = d.Chance(0.3) ? 0 : d.Uniform(0, 2000);
    f.fields.push_back({"launch_altitude", Num(f.altitude, 1)});
  }
  f.fields.push_back({"profile", Quoted(profile)});
  return f;
}

// Serves the reverse profile as well, which takes the same parameters under another name.
Flight StandardFlight(Draw& d, core::TimePoint cycle, std::string_view profile) {
  Flight f = Launch(d, cycle, profile);
  f.fields.push_back({"ascent_rate", Num(d.Uniform(3, 8), 2)});
  // The burst must lie above the launch. With launches no higher than 2000 the first term is at
  // most 5000, so 15000 is the bound in force; the term starts to matter only if Launch draws
  // altitudes above 12000.
  f.fields.push_back(
      {"burst_altitude", Num(d.Uniform(std::max(f.altitude + 3000, 15000.0), 33000), 0)});
  f.fields.push_back({"descent_rate", Num(d.Uniform(3, 9), 2)});
  return f;
}

Flight FloatFlight(Draw& d, core::TimePoint cycle) {
  Flight f = Launch(d, cycle, "float_profile");
  f.fields.push_back({"ascent_rate", Num(d.Uniform(3, 8), 2)});
  // At least 2000 above the launch, a margin that also absorbs the rounding of both altitudes when
  // they are written out.
  f.fields.push_back({"float_altitude", Num(d.Uniform(f.altitude + 2000, 30000), 0)});
  // The stop, 30 minutes to 6 hours after the launch: before the float is reached, at times.
  f.fields.push_back(
      {"stop_datetime", TimeText(d, f.launch + seconds(1800 + d.Below(5 * 3600 + 1800)))});
  return f;
}

// "altitude:rate,..." with 2 to 6 points, altitudes strictly increasing from near the ground to
// above top, rates within [lo, hi].
std::string Curve(Draw& d, double top, double lo, double hi) {
  const size_t n = 2 + d.Below(5);
  std::vector<double> alts;
  // Rounded before sorting, so that the comparison below sees the numbers as they will be printed:
  // 9999.8 and 10000.2 both become 10000.
  for (size_t i = 0; i < n; ++i) alts.push_back(std::round(d.Uniform(0, top + 5000)));
  std::sort(alts.begin(), alts.end());
  // Drops equal neighbours, which keeps the altitudes strictly increasing. A curve can therefore
  // have fewer than n points.
  alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
  std::string out;
  for (double a : alts) {
    if (!out.empty()) out += ',';
    out += Num(a, 0) + ":" + Num(d.Uniform(lo, hi), 2);
  }
  return out;
}

Flight CustomFlight(Draw& d, core::TimePoint cycle) {
  Flight f = Launch(d, cycle, "custom_profile");
  const double burst = d.Uniform(std::max(f.altitude + 3000, 15000.0), 33000);
  f.fields.push_back({"burst_altitude", Num(burst, 0)});
  // Ascent and descent choose between curve and constant rate independently: 49% of these flights
  // carry two curves, 9% none.
  if (d.Chance(0.7)) {
    f.fields.push_back({"ascent_curve", Quoted(Curve(d, burst, 3, 8))});
  } else {
    f.fields.push_back({"ascent_rate", Num(d.Uniform(3, 8), 2)});
  }
  if (d.Chance(0.7)) {
    f.fields.push_back({"descent_curve", Quoted(Curve(d, burst, 4, 30))});
  } else {
    f.fields.push_back({"descent_rate", Num(d.Uniform(3, 9), 2)});
  }
  return f;
}

std::string Body(const Fields& fields) {
  std::string out = "{";
  for (const Field& f : fields) {
    // The opening brace is one character, so a longer text means that a member has been written
    // and a comma is due.
    if (out.size() > 1) out += ',';
    out += Quoted(f.key) + ":" + f.json;
  }
  return out + "}";
}

// The query string of fields: "?key=value&...", string values unquoted and percent-encoded.
std::string Query(const Fields& fields) {
  std::string out;
  for (const Field& f : fields) {
    out += out.empty() ? '?' : '&';
    out += f.key + '=';
    std::string_view v = f.json;
    // Only string values start with a quote; numbers pass through whole. The length check keeps
    // the subtraction from wrapping.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    // Unsigned, because isalnum is undefined for negative values and a negative char would be
    // printed with more than two hex digits.
    for (unsigned char c : v) {
      // The plus sign is not in this list on purpose of correctness: an offset of +02:00 becomes
      // %2B02:00, since a bare plus in a query is commonly decoded as a space. Colons and commas
      // stay, so times and curves remain readable.
      if (std::isalnum(c) ||
          std::string_view("-._~:,").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the terminating null.
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", c);
        out += esc;
      }
    }
  }
  return out;
}

std::string PostJson(std::string_view body) { return BuildRequest("POST", kRoute, {kJson}, body); }

// All parameters travel in the target; the request is given no body and no content type.
std::string PostQuery(const Fields& fields) {
  return BuildRequest("POST", std::string(kRoute) + Query(fields));
}

// Mostly a JSON body, now and then the same parameters as a query string.
std::string PostEither(Draw& d, const Fields& fields) {
  return d.Chance(0.75) ? PostJson(Body(fields)) : PostQuery(fields);
}

// N comes from the array itself, so the index is in range. The result refers into texts, which
// must outlive its use; the callers pass static arrays.
template <size_t N>
const std::string& OneOf(Draw& d, const std::string (&texts)[N]) {
  return texts[d.Below(N)];
}

// A request line and fields as given, for what BuildRequest would tidy up.
std::string Raw(std::string_view head) { return std::string(head) + "\r\n\r\n"; }

// --- valid requests

std::string Standard(Draw& d, core::TimePoint cycle) {
  return PostJson(Body(StandardFlight(d, cycle, "standard_profile").fields));
}

std::string StandardQuery(Draw& d, core::TimePoint cycle) {
  return PostQuery(StandardFlight(d, cycle, "standard_profile").fields);
}

std::string Float(Draw& d, core::TimePoint cycle) {
  return PostEither(d, FloatFlight(d, cycle).fields);
}

std::string Reverse(Draw& d, core::TimePoint cycle) {
  return PostEither(d, StandardFlight(d, cycle, "reverse_profile").fields);
}

std::string Custom(Draw& d, core::TimePoint cycle) {
  return PostEither(d, CustomFlight(d, cycle).fields);
}

// A standard flight whose body comes in two to four chunks.
std::string ChunkedBody(Draw& d, core::TimePoint cycle) {
  const std::string body = Body(StandardFlight(d, cycle, "standard_profile").fields);
  std::string chunks;
  const size_t pieces = 2 + d.Below(3);
  // Rounded up so that the last piece is the short one: 201 bytes in 4 pieces give a step of 51
  // and chunks of 51, 51, 51 and 48. The body is never empty, so the step is at least 1 and the
  // loop ends.
  const size_t step = (body.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < body.size(); at += step) {
    const std::string piece = body.substr(at, step);
    char size[16];
    // Chunk sizes are hexadecimal and count the data without its line ends: 51 bytes are announced
    // as 33.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunks += std::string(size) + "\r\n" + piece + "\r\n";
  }
  // The zero-sized chunk ends the body. Without it the service would go on waiting for data and
  // the request would get no answer.
  chunks += "0\r\n\r\n";
  return BuildRequest("POST", kRoute, {kJson, "Transfer-Encoding: chunked"}, chunks);
}

// One of a few flights that many users plan at once: the same bytes within a cycle.
std::string Repeated(Draw& d, core::TimePoint cycle) {
  // The index alone fixes the flight: 3 gives latitude 51.0, longitude 15.0 and a launch 13 h
  // after the cycle. Neither TimeText nor PostEither is used, as their draws would vary the bytes.
  const size_t i = d.Below(8);
  Fields f = {{"launch_latitude", Num(45.0 + 2.0 * static_cast<double>(i), 1)},
              {"launch_longitude", Num(-30.0 + 15.0 * static_cast<double>(i), 1)},
              {"launch_datetime",
               Quoted(core::FormatRFC3339(core::UTC(cycle + hours(10 + static_cast<int>(i)))))},
              {"profile", Quoted("standard_profile")},
              {"ascent_rate", "5"},
              {"burst_altitude", "30000"},
              {"descent_rate", "5"}};
  return PostJson(Body(f));
}

// --- parameters that decode but cannot be used

std::string MissingParameter(Draw& d, core::TimePoint cycle) {
  // Only keys that the flight builders always set: removing an optional one, such as
  // launch_altitude, would leave a valid request.
  static const std::string kStandard[] = {"launch_latitude", "launch_longitude", "launch_datetime",
                                          "ascent_rate",     "burst_altitude",   "descent_rate"};
  static const std::string kFloat[] = {"float_altitude", "stop_datetime"};
  Fields f;
  if (d.Chance(0.7)) {
    f = StandardFlight(d, cycle, "standard_profile").fields;
    Remove(f, OneOf(d, kStandard));
  } else {
    f = FloatFlight(d, cycle).fields;
    Remove(f, OneOf(d, kFloat));
  }
  return PostEither(d, f);
}

std::string OutOfRange(Draw& d, core::TimePoint cycle) {
  Fields f = StandardFlight(d, cycle, "standard_profile").fields;
  // Each case spoils one thing in an otherwise valid flight, so that the refusal can be put down
  // to it. Set is needed because some keys, launch_altitude among them, may or may not be present.
  switch (d.Below(10)) {
    case 0:
      Set(f, "launch_latitude", "90.5");
      break;
    case 1:
      Set(f, "launch_latitude", "-91");
      break;
    case 2:
      Set(f, "ascent_rate", "0");
      break;
    case 3:
      Set(f, "ascent_rate", "1000.5");
      break;
    case 4:
      Set(f, "descent_rate", "-2");
      break;
    case 5:
      Set(f, "burst_altitude", "60001");
      break;
    case 6:
      Set(f, "launch_altitude", "-600");
      break;
    case 7:  // a burst below the launch
      Set(f, "launch_altitude", "5000");
      Set(f, "burst_altitude", "4000");
      break;
    case 8:  // a curve whose altitudes go down
      Set(f, "profile", Quoted("custom_profile"));
      Set(f, "ascent_curve", Quoted("10000:5,5000:4"));
      break;
    default: {  // a float that stops before it starts
      // The whole Flight is kept, not just its fields, because the stop is placed 1 to 3600 s
      // before the launch drawn for it.
      const Flight flight = FloatFlight(d, cycle);
      f = flight.fields;
      Set(f, "stop_datetime", TimeText(d, flight.launch - seconds(1 + d.Below(3600))));
      break;
    }
  }
  return PostEither(d, f);
}

std::string OutOfTime(Draw& d, core::TimePoint cycle) {
  Fields f = StandardFlight(d, cycle, "standard_profile").fields;
  switch (d.Below(5)) {
    case 0:
      Set(f, "launch_datetime", TimeText(d, cycle - hours(20)));
      break;
    case 1:
      Set(f, "launch_datetime", TimeText(d, cycle + hours(60)));
      break;
    case 2:
      // This date and the next are well-formed but lie outside what a signed 64-bit count of
      // nanoseconds from 1970 can hold, roughly the years 1677 to 2262.
      Set(f, "launch_datetime", Quoted("0001-01-01T00:00:00Z"));
      break;
    case 3:
      Set(f, "launch_datetime", Quoted("9999-12-31T23:59:59.999999999+14:00"));
      break;
    default:  // a float that would fly past the end of the cycle
      f = FloatFlight(d, cycle).fields;
      // Launches come less than 27 h after the cycle, so this flight would last more than 53 h.
      Set(f, "stop_datetime", TimeText(d, cycle + hours(80)));
      break;
  }
  return PostEither(d, f);
}

std::string OtherDataset(Draw& d, core::TimePoint cycle) {
  Fields f = StandardFlight(d, cycle, "standard_profile").fields;
  // Thirty days before the current cycle. Everything else is valid, so the dataset is what earns
  // the 404. A plain append suffices, as no flight builder sets this key.
  f.push_back({"dataset", Quoted(core::FormatRFC3339(core::UTC(cycle - hours(24 * 30))))});
  return PostEither(d, f);
}

// --- parameters that do not decode

std::string UndecodableQuery(Draw& d, core::TimePoint) {
  // Each value fails while it is being decoded, so the parameters left out do not matter and the
  // owed status is the same with predictions off. The escaped 5m%2Fs decodes to 5m/s, a number
  // with a unit.
  static const std::string kQueries[] = {
      "?launch_latitude=abc",
      "?launch_datetime=tomorrow",
      "?launch_latitude=1&launch_latitude=2",
      "?ascent_rate=5m%2Fs",
      "?launch_datetime=2025-13-01T00:00:00Z",
      "?launch_longitude=0x10",
  };
  return BuildRequest("POST", std::string(kRoute) + OneOf(d, kQueries));
}

std::string BadJson(Draw& d, core::TimePoint) {
  // In order: cut short, a string for a number, no object, a brace too many, a time without
  // offset, bytes that are never valid UTF-8, a number beyond the range of a double, and single
  // quotes.
  static const std::string kBodies[] = {
      "{\"launch_latitude\":52.2,",
      "{\"launch_latitude\":\"north\"}",
      "[1,2,3]",
      "{\"launch_latitude\":52.2}}",
      "{\"launch_datetime\":\"2025-06-22T12:00:00\"}",
      "{\"profile\":\"\xff\xfe\"}",
      "{\"ascent_rate\":5e999}",
      "{'launch_latitude':52.2}",
  };
  return PostJson(OneOf(d, kBodies));
}

// A profile or format that is none of the choices: refused while decoding, whatever the setting.
std::string UnknownChoice(Draw& d, core::TimePoint cycle) {
  Fields f = StandardFlight(d, cycle, "standard_profile").fields;
  if (d.Chance(0.5)) {
    Set(f, "profile", Quoted("balloon_profile"));
  } else {
    Set(f, "format", Quoted("xml"));
  }
  return PostEither(d, f);
}

std::string OtherMediaType(Draw& d, core::TimePoint) {
  static const std::string kTypes[] = {"Content-Type: text/plain", "Content-Type: application/xml",
                                       "Content-Type: application/x-www-form-urlencoded"};
  return BuildRequest("POST", kRoute, {OneOf(d, kTypes)}, "launch_latitude=52.2");
}

// --- methods and paths

std::string WrongMethod(Draw& d, core::TimePoint) {
  // OPTIONS is left out because it has a kind of its own, owed 204 where these are owed 405.
  static const std::string kMethods[] = {"GET", "PUT", "DELETE", "PATCH"};
  return BuildRequest(OneOf(d, kMethods), kRoute);
}

std::string Options(Draw&, core::TimePoint) { return BuildRequest("OPTIONS", kRoute); }

std::string UnknownPath(Draw& d, core::TimePoint) {
  // Near misses of the route, by one letter, an extra segment or case alone, show that paths are
  // matched exactly.
  static const std::string kTargets[] = {"/", "/api/v1/predictions", "/api/v1/prediction/extra",
                                         "/static/app.js", "/API/V1/PREDICTION"};
  return BuildRequest(d.Chance(0.5) ? "GET" : "POST", OneOf(d, kTargets));
}

// --- refused by the HTTP layer

std::string BadRequestLine(Draw& d, core::TimePoint) {
  // Raw adds the blank line that ends the head, so even the malformed ones arrive complete and can
  // be answered at once.
  static const std::string kHeads[] = {
      "POST  /api/v1/prediction HTTP/1.1\r\nHost: x",
      "GARBAGE",
      "POST /api/v1/prediction HTTP/1\r\nHost: x",
      "POST /api/%zz HTTP/1.1\r\nHost: x",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nBad Header",
      "POST * HTTP/1.1\r\nHost: x",
  };
  return Raw(OneOf(d, kHeads));
}

std::string BadHost(Draw& d, core::TimePoint) {
  // HTTP/1.1 requires exactly one valid Host, hence the doubled field and the last entry, which
  // has none.
  static const std::string kHeads[] = {
      "POST /api/v1/prediction HTTP/1.1\r\nHost: a b",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: a/b",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: user@host",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nHost: y",
      "POST /api/v1/prediction HTTP/1.1",
  };
  return Raw(OneOf(d, kHeads));
}

// Framings that would let a body pass for a request of its own.
std::string AmbiguousFraming(Draw& d, core::TimePoint) {
  // These carry their own blank lines, since some have a body after the head, and so do not go
  // through Raw. In the fourth, the five bytes after the head satisfy both the Content-Length and
  // the chunked reading.
  static const std::string kRequests[] = {
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
      "Content-Length: 2\r\n\r\n{}",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello",
  };
  return OneOf(d, kRequests);
}

std::string UnsupportedCoding(Draw&, core::TimePoint) {
  // Chunked comes last, so the end of the body is clear and only the gzip coding is unsupported:
  // 501, where gzip without chunked is owed 400 in AmbiguousFraming.
  return "POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "0\r\n\r\n";
}

std::string OtherVersion(Draw& d, core::TimePoint) {
  // Well-formed versions that are not served, owed 505; the malformed HTTP/1 in BadRequestLine is
  // owed 400.
  static const std::string kHeads[] = {"POST /api/v1/prediction HTTP/2.0\r\nHost: x",
                                       "POST /api/v1/prediction HTTP/0.9\r\nHost: x"};
  return Raw(OneOf(d, kHeads));
}

std::string BadExpect(Draw&, core::TimePoint) {
  return Raw("POST /api/v1/prediction HTTP/1.1\r\nHost: x\r\nExpect: 200-ok");
}

std::string OversizedHead(Draw& d, core::TimePoint) {
  // The filler alone is 1126400 to 1130495 bytes, more than 1 MiB.
  return BuildRequest("POST", kRoute,
                      {"X-Filler: " + std::string((1100 << 10) + d.Below(4096), 'h')});
}

std::string OversizedBody(Draw&, core::TimePoint) {
  // Announces 2000000 bytes and sends none, so the refusal has to come from the head alone.
  return BuildRequest("POST", kRoute, {kJson, "Content-Length: 2000000"});
}

// Each row gives name, weight, status owed with predictions on, status owed with them off, whether
// the answer must close the connection, and builder. The weights add up to 94, so standard makes
// up 20/94, about 21%, and the closing kinds 8/94. A row's position is its kind index in requests
// and tallies. With predictions off, a request that decodes is owed 501, even if its parameters
// are unusable; faults found earlier keep their status.
constexpr SoakKind kKinds[] = {
    {"standard", 20, 200, 501, false, Standard},
    {"standard-query", 6, 200, 501, false, StandardQuery},
    {"float", 8, 200, 501, false, Float},
    {"reverse", 8, 200, 501, false, Reverse},
    {"custom", 8, 200, 501, false, Custom},
    {"chunked-body", 3, 200, 501, false, ChunkedBody},
    {"repeated", 6, 200, 501, false, Repeated},
    {"missing-parameter", 4, 400, 501, false, MissingParameter},
    {"out-of-range", 3, 400, 501, false, OutOfRange},
    {"out-of-time", 2, 400, 501, false, OutOfTime},
    {"other-dataset", 2, 404, 501, false, OtherDataset},
    {"undecodable-query", 3, 400, 400, false, UndecodableQuery},
    {"bad-json", 3, 400, 400, false, BadJson},
    {"unknown-choice", 1, 400, 400, false, UnknownChoice},
    {"other-media-type", 2, 415, 415, false, OtherMediaType},
    {"wrong-method", 3, 405, 405, false, WrongMethod},
    {"options", 1, 204, 204, false, Options},
    {"unknown-path", 3, 404, 404, false, UnknownPath},
    {"bad-request-line", 1, 400, 400, true, BadRequestLine},
    {"bad-host", 1, 400, 400, true, BadHost},
    {"ambiguous-framing", 1, 400, 400, true, AmbiguousFraming},
    {"unsupported-coding", 1, 501, 501, true, UnsupportedCoding},
    {"other-version", 1, 505, 505, true, OtherVersion},
    {"bad-expect", 1, 417, 417, true, BadExpect},
    {"oversized-head", 1, 431, 431, true, OversizedHead},
    {"oversized-body", 1, 413, 413, true, OversizedBody},
};

// In row order, so that the index the distribution returns is the row's. Only the ratios count;
// the sum is free.
std::vector<double> Weights() {
  std::vector<double> w;
  for (const SoakKind& k : kKinds) w.push_back(k.weight);
  return w;
}

std::string Excerpt(std::string_view body) {
  std::string out(body.substr(0, 120));
  for (char& c : out) {
    // Line breaks and other control characters become spaces, which keeps a sample on one line.
    // The unsigned cast spares bytes of 0x80 and above, which could otherwise compare as negative.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

}  // namespace

// Returns the first fault found, or nothing when the answer is right. The status goes first
// because the body rules below depend on it. A fault pairs a short fixed label with the details of
// this one answer.
std::optional<AnswerFault> CheckAnswer(const SoakKind& kind, const SoakAnswer& answer,
                                       bool predictions) {
  const int want = ExpectedStatus(kind, predictions);
  if (answer.status != want) {
    return AnswerFault{"status", "answered " + std::to_string(answer.status) + ", owed " +
                                     std::to_string(want) + ": " + Excerpt(answer.body)};
  }
  if (kind.closes && !answer.close) {
    return AnswerFault{"kept open after a refusal", "no \"Connection: close\""};
  }
  if (!kind.closes && answer.close) {
    return AnswerFault{"closed after an API answer",
                       "\"Connection: close\" on a keep-alive request"};
  }
  // A prefix test, so that parameters such as a charset may follow the type.
  if (answer.content_type.starts_with("application/json")) {
    std::string error;
    const std::optional<JsonValue> json = JsonValue::Parse(answer.body, &error);
    if (!json || !json->IsObject()) {
      return AnswerFault{"body", "not a JSON object (" + error + "): " + Excerpt(answer.body)};
    }
    if (answer.status == 200) {
      const JsonValue* stages = json->Find("prediction");
      const JsonValue* metadata = json->Find("metadata");
      // The stages must be a non-empty array and the metadata an object, while for the request
      // member it is enough to be there.
      if (stages == nullptr || !stages->IsArray() || stages->Items().empty() ||
          metadata == nullptr || !metadata->IsObject() || json->Find("request") == nullptr) {
        return AnswerFault{"body", "a 200 without prediction stages: " + Excerpt(answer.body)};
      }
    } else if (json->StringAt("message").empty() && json->StringAt("error_message").empty()) {
      return AnswerFault{"body", "an error without a message: " + Excerpt(answer.body)};
    }
    return std::nullopt;
  }
  if (answer.content_type.starts_with("text/plain")) {
    // Plain text is accepted only as a refusal with some text in it; a success of this type is a
    // fault.
    if (answer.status < 400 || answer.body.empty()) {
      return AnswerFault{"body", "a plain-text answer that is no refusal: " + Excerpt(answer.body)};
    }
    return std::nullopt;
  }
  // Any other type, or none, is fine only without a body, as in the 204 to OPTIONS.
  if (!answer.body.empty()) {
    return AnswerFault{"body", "a body of type \"" + answer.content_type + "\""};
  }
  return std::nullopt;
}

std::span<const SoakKind> SoakKinds() { return kKinds; }

// The distribution is built once from the table; later draws change both it and the generator, so
// a maker shared between threads would need a lock.
RequestMaker::RequestMaker(uint64_t seed) : draw_(seed) {
  const std::vector<double> w = Weights();
  pick_ = std::discrete_distribution<size_t>(w.begin(), w.end());
}

SoakRequest RequestMaker::Next(core::TimePoint cycle) { return Make(pick_(draw_.engine()), cycle); }

// The index is not checked and must be below the size of SoakKinds(). It is returned with the
// bytes so that the answer can be matched to its row.
SoakRequest RequestMaker::Make(size_t kind, core::TimePoint cycle) {
  return {kind, kKinds[kind].build(draw_, cycle)};
}

}  // namespace velmora::support
