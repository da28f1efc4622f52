// Loading settings from an arbitrary environment: one field of each kind, a secret one and a
// group, with the dataset URL's download base worked out from the URL field as the service does.
//
// The input is NUL-separated (environment texts cannot hold NUL): the first six parts are the
// values of the six variables, any further parts raw "NAME=VALUE" entries placed before them, so
// that they win where they name the same variable. Every field holds its conversion of the text
// that an independent first-entry-wins reading of the entries gives it (its default when absent
// or empty); every failure is reported once, in field order, under its full variable name; a
// secret value never appears in its reason; a URL keeps its text verbatim; no exception escapes.

#include <boost/url/parse.hpp>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/pkg/grib/fetch/download_base.h"
#include "pkg/core/duration.h"
#include "pkg/core/strconv.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::fuzz {
namespace {

constexpr std::string_view kPrefix = "ORVO_VELMORA_";

struct Record {
  int64_t parallel = -1;
  bool enabled = true;
  core::Duration ttl{-1};
  boost::urls::url dataset;
  boost::urls::url password;
  std::string dir = "unset";
};

// What the field of kind k should hold for text, or the reason it cannot.
struct Expected {
  bool ok = false;
  std::string reason;
};

template <class T>
Expected ExpectResult(const core::Result<T>& r) {
  if (r.ok()) return {true, ""};
  return {false, r.error().Text()};
}

// Whether the URL conversion takes text: a URI reference by Boost.URL whose path, after an
// authority, begins with "/" (Boost.URL reads "h:80x/" as port 80 and path "x/").
bool AcceptedURL(std::string_view text) {
  const auto parsed = boost::urls::parse_uri_reference(text);
  return parsed && (!parsed->has_authority() || parsed->encoded_path().empty() ||
                    parsed->encoded_path().starts_with('/'));
}

void CheckDownloadBase(const boost::urls::url& root) {
  const core::Result<std::string> base = grib::fetch::DownloadBase(root);
  if (!base.ok()) {
    FUZZ_CHECK(base.error().Text().starts_with("dataset URL "), base.error().Text());
    return;
  }
  const auto parsed = boost::urls::parse_uri(*base);
  FUZZ_CHECK(parsed.has_value(), Show(*base) + " from " + Show(root.buffer()));
  FUZZ_CHECK(parsed->scheme_id() == boost::urls::scheme::http ||
                 parsed->scheme_id() == boost::urls::scheme::https,
             Show(*base));
  FUZZ_CHECK(!parsed->has_query() && !parsed->has_fragment(), Show(*base));
  FUZZ_CHECK(base->ends_with("/pub/data/nccf/com/gfs/prod"), Show(*base));
}

void Run(std::string_view input) {
  std::vector<std::string> values;
  for (int i = 0; i < 6; ++i) values.emplace_back(TakeField(input, '\0'));
  std::vector<std::string> entries;
  while (!input.empty()) entries.emplace_back(TakeField(input, '\0'));

  const std::string names[6] = {"PARALLEL",    "ENABLED",  "TTL",
                                "DATASET_URL", "PASSWORD", "GRIB_DIR"};
  for (int i = 0; i < 6; ++i) entries.push_back(std::string(kPrefix) + names[i] + "=" + values[i]);

  Record rec;
  const core::Error err = envconfig::Load(
      envconfig::Environment::FromEntries(entries), kPrefix,
      {
          envconfig::Int("PARALLEL", "4", &rec.parallel),
          envconfig::Bool("ENABLED", "false", &rec.enabled),
          envconfig::Duration("TTL", "30s", &rec.ttl),
          envconfig::Url("DATASET_URL", "https://nomads.ncep.noaa.gov/", &rec.dataset),
          envconfig::Url("PASSWORD", "", &rec.password).Secret(),
          envconfig::Group("GRIB_", {envconfig::String("DIR", "/tmp/grib", &rec.dir)}),
      });

  // The text each variable gives its field: the first entry of that name, else the default.
  std::map<std::string, std::string, std::less<>> env;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos) env.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  const std::string defaults[6] = {"4", "false",    "30s", "https://nomads.ncep.noaa.gov/",
                                   "",  "/tmp/grib"};
  std::string text[6];
  for (int i = 0; i < 6; ++i) {
    auto it = env.find(std::string(kPrefix) + names[i]);
    text[i] = it == env.end() || it->second.empty() ? defaults[i] : it->second;
  }

  std::vector<envconfig::Failure> want;
  auto expect = [&](int i, const Expected& e) {
    if (!e.ok) want.push_back({std::string(kPrefix) + names[i], e.reason});
    return e.ok;
  };
  const core::Result<int64_t> parallel = core::ParseInt(text[0], 32);
  if (expect(0, ExpectResult(parallel))) FUZZ_CHECK(rec.parallel == *parallel, Show(text[0]));
  const core::Result<bool> enabled = core::ParseBool(text[1]);
  if (expect(1, ExpectResult(enabled))) FUZZ_CHECK(rec.enabled == *enabled, Show(text[1]));
  const core::Result<core::Duration> ttl = core::ParseDuration(text[2]);
  if (expect(2, ExpectResult(ttl))) FUZZ_CHECK(rec.ttl == *ttl, Show(text[2]));
  for (int i : {3, 4}) {
    const bool parses = AcceptedURL(text[i]);
    const boost::urls::url& got = i == 3 ? rec.dataset : rec.password;
    if (parses) {
      FUZZ_CHECK(got.buffer() == text[i], Show(got.buffer()) + " for " + Show(text[i]));
    } else if (i == 3) {
      // The reason is the parser's own; only its opening is fixed.
      want.push_back({std::string(kPrefix) + names[i], "parsing URL"});
    } else {
      want.push_back({std::string(kPrefix) + names[i], "invalid URL (value hidden)"});
    }
  }
  FUZZ_CHECK(rec.dir == text[5], Show(rec.dir));

  if (want.empty()) {
    FUZZ_CHECK(!err, err.Text());
  } else {
    const auto* report = core::As<envconfig::Report>(err);
    FUZZ_CHECK(report != nullptr, err.Text());
    const std::vector<envconfig::Failure>& got = report->failures();
    FUZZ_CHECK(got.size() == want.size(), err.Text());
    std::string joined = "invalid environment: ";
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(got[i].variable == want[i].variable, err.Text());
      if (want[i].reason == "parsing URL") {
        FUZZ_CHECK(got[i].reason.starts_with("parsing URL "), got[i].reason);
      } else {
        FUZZ_CHECK(got[i].reason == want[i].reason,
                   got[i].reason + " instead of " + want[i].reason);
      }
      if (i > 0) joined += "; ";
      joined += got[i].variable + ": " + got[i].reason;
    }
    FUZZ_CHECK(err.Text() == joined, err.Text());
  }
  if (AcceptedURL(text[3])) CheckDownloadBase(rec.dataset);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size));
  return 0;
}
