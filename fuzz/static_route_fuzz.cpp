// The planning page's static routes: the path lookup of the embedded files and the handler that
// answers them, on arbitrary methods, request targets and If-None-Match fields.
//
// Input, line by line: the method; the request target; then If-None-Match field values, one a
// line. In the target "{root}" stands for the asset root ("/static/<version>/", which changes
// with every change of the files) and in a field "{etag}" for the validator of what the target
// names (the page's when it names nothing), so that inputs stay valid across builds.
//
// Properties. The lookup is total and deterministic, the same in a second site built from the
// same files. "/" is the page; a path reaches an asset only by its own name, the asset root
// followed by an embedded file's name, whose bytes it answers: a name that is canonical (plain
// segments of unreserved characters, no dot segments, escapes, empty segments, backslashes or
// NULs), so that no escaped, dotted, doubled or otherwise disguised path reaches a file. Anything
// else under "/static/" is an unknown asset, and the rest is not the page's. The same holds for
// the path the transport splits from the target. Through the handler: paths that are not the
// page's reach the API alone and untouched; unknown assets get the API's own 404; other methods
// than GET and HEAD get 405 with Allow; GET answers the file with its type, validator and caching,
// or 304 exactly when If-None-Match names the validator (read here on its own); HEAD answers
// exactly as GET.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/transport/rest/request_target.h"
#include "pkg/rest/http_handler.h"
#include "pkg/rest/http_headers.h"
#include "pkg/rest/http_path.h"
#include "pkg/rest/router.h"
#include "tests/support/response_recorder.h"
#include "web/embedded_files.h"
#include "web/handler.h"
#include "web/site.h"

namespace velmora::fuzz {
namespace {

using web::Site;

// Stands for the API: remembers what reached it and answers in a way no page answer looks.
class RecordingAPI final : public rest::HTTPHandler {
 public:
  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override {
    ++calls;
    method = std::string(r.method);
    path = std::string(r.path);
    w.WriteHeader(418);
    (void)w.Write("api");
  }
  mutable int calls = 0;
  mutable std::string method, path;
};

RecordingAPI& Api() {
  static RecordingAPI* const a = new RecordingAPI();
  return *a;
}

std::unique_ptr<Site> BuildSite() {
  core::Result<std::unique_ptr<Site>> site =
      Site::Build(web::Config{true, "", ""}, web::EmbeddedFiles());
  FUZZ_CHECK(site.ok(), site.error().Text());
  return std::move(site).value();
}

const web::Handler& Handler() {
  static const web::Handler* const h = new web::Handler(BuildSite(), Api());
  return *h;
}

// A second site of the same files, to show that nothing in the lookup depends on the instance.
const Site& Twin() {
  static const Site* const s = BuildSite().release();
  return *s;
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "/", or segments of unreserved characters after a "/" each, none of them empty, "." or "..".
bool Canonical(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with("/") || path.ends_with("/")) return false;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!IsUnreserved(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

const web::EmbeddedFile* FileAt(std::string_view path, const Site& site) {
  if (!path.starts_with(site.asset_root())) return nullptr;
  const std::string_view name = path.substr(site.asset_root().size());
  const web::EmbeddedFile* found = nullptr;
  for (const web::EmbeddedFile& f : web::EmbeddedFiles()) {
    if (f.name == name && f.name != "index.html") {
      FUZZ_CHECK(found == nullptr, "two embedded files named " + Show(name));
      found = &f;
    }
  }
  return found;
}

// Resolve on one path, against the embedded files themselves.
void CheckResolve(std::string_view path) {
  const Site& site = Handler().site();
  const Site::Match m = site.Resolve(path);
  const Site::Match again = site.Resolve(path);
  const Site::Match other = Twin().Resolve(path);
  const std::string where = Show(path) + " resolved to route " + std::to_string(int(m.route));
  FUZZ_CHECK(again.route == m.route && again.asset == m.asset, where);
  FUZZ_CHECK(other.route == m.route, where);
  FUZZ_CHECK((other.asset == nullptr) == (m.asset == nullptr), where);
  if (m.asset != nullptr) FUZZ_CHECK(other.asset->path == m.asset->path, where);
  FUZZ_CHECK(Twin().asset_root() == site.asset_root(), site.asset_root());

  const std::vector<web::Asset>& assets = site.assets();
  switch (m.route) {
    case Site::Route::kPage:
      FUZZ_CHECK(path == "/" && m.asset == &assets[0] && m.asset->page, where);
      break;
    case Site::Route::kAsset: {
      FUZZ_CHECK(m.asset > &assets[0] && m.asset <= &assets.back(), where);
      FUZZ_CHECK(m.asset->path == path && !m.asset->page, where + " as " + Show(m.asset->path));
      FUZZ_CHECK(Canonical(path), where + ", a name that is not canonical");
      const web::EmbeddedFile* f = FileAt(path, site);
      FUZZ_CHECK(f != nullptr, where + ", no embedded file of that name");
      FUZZ_CHECK(m.asset->body.data() == f->bytes.data() && m.asset->body == f->bytes, where);
      FUZZ_CHECK(m.asset->content_type == web::ContentTypeOf(f->name), where);
      break;
    }
    case Site::Route::kUnknownAsset:
      FUZZ_CHECK(m.asset == nullptr && path.starts_with("/static/"), where);
      FUZZ_CHECK(FileAt(path, site) == nullptr, where + ", an embedded file of that name");
      break;
    case Site::Route::kElsewhere:
      FUZZ_CHECK(m.asset == nullptr && path != "/" && !path.starts_with("/static/"), where);
      break;
  }
}

// What If-None-Match says about etag, read as RFC 9110 §13.1.2 writes it: "*", or a list of
// entity tags compared weakly. nullopt for a field that is neither.
std::optional<bool> NoneMatchNames(std::string_view field, std::string_view etag) {
  auto space = [](std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  std::string_view s = field;
  space(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s == "*") return true;
  bool named = false;
  bool any = false;
  for (;;) {
    space(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.starts_with("W/")) s.remove_prefix(2);
    if (s.empty() || s.front() != '"') return std::nullopt;
    size_t close = 1;
    for (; close < s.size() && s[close] != '"'; ++close) {
      const auto c = static_cast<unsigned char>(s[close]);
      if (c < 0x21 || c == 0x7f) return std::nullopt;
    }
    if (close == s.size()) return std::nullopt;
    named |= s.substr(0, close + 1) == etag;
    any = true;
    s.remove_prefix(close + 1);
    space(s);
    if (!s.empty() && s.front() != ',') return std::nullopt;
  }
  if (!any) return std::nullopt;  // an empty list is no list
  return named;
}

struct Answer {
  support::ResponseRecorder w;
  int api_calls = 0;
};

Answer Serve(std::string_view method, std::string_view path, const rest::Headers& fields) {
  Answer a;
  rest::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.header = &fields;
  const int before = Api().calls;
  Handler().ServeHTTP(a.w, r);
  a.api_calls = Api().calls - before;
  return a;
}

std::string Describe(const Answer& a) {
  std::string out = std::to_string(a.w.code) + " api " + std::to_string(a.api_calls);
  a.w.sent.ForEach([&out](std::string_view name, std::string_view value) {
    out += "\n    " + std::string(name) + ": " + Show(value);
  });
  return out + "\n    body of " + std::to_string(a.w.body.size()) + " bytes";
}

// The handler on one request whose path the transport split from the target.
void CheckServe(std::string_view method, std::string_view path,
                const std::vector<std::string>& inm) {
  rest::Headers fields;
  for (const std::string& v : inm) fields.Add("If-None-Match", v);
  const Answer a = Serve(method, path, fields);
  const Site::Match m = Handler().site().Resolve(path);
  const std::string where = Show(method) + " " + Show(path) + ": " + Describe(a);
  FUZZ_CHECK(a.w.write_header_calls == 1, where);

  if (m.route == Site::Route::kElsewhere) {
    FUZZ_CHECK(a.api_calls == 1 && a.w.code == 418 && a.w.body == "api", where);
    FUZZ_CHECK(Api().method == method && Api().path == path, where);
    return;
  }
  FUZZ_CHECK(a.api_calls == 0, where);
  if (m.route == Site::Route::kUnknownAsset) {
    support::ResponseRecorder want;
    rest::Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    r.header = &fields;
    rest::NotFound(want, r);
    FUZZ_CHECK(a.w.code == want.code && a.w.body == want.body &&
                   a.w.sent.Get("Content-Type") == want.sent.Get("Content-Type"),
               where);
    return;
  }
  const web::Asset& asset = *m.asset;
  if (method != "GET" && method != "HEAD") {
    FUZZ_CHECK(a.w.code == 405 && a.w.sent.Get("Allow") == "GET, HEAD" && a.w.body.empty(), where);
    FUZZ_CHECK(!a.w.sent.Has("ETag"), where);
    return;
  }
  FUZZ_CHECK(a.w.sent.Get("ETag") == asset.etag, where);
  FUZZ_CHECK(a.w.sent.Get("Cache-Control") == asset.cache_control, where);
  FUZZ_CHECK(a.w.sent.Get("X-Content-Type-Options") == "nosniff", where);
  FUZZ_CHECK(a.w.sent.Has("Content-Security-Policy") == asset.page, where);

  // Each field is a list of its own; when every one is well-formed, the answer is decided.
  bool decided = true;
  bool named = false;
  for (const std::string& v : inm) {
    const std::optional<bool> one = NoneMatchNames(v, asset.etag);
    decided = decided && one.has_value();
    named = named || one.value_or(false);
  }
  if (decided) FUZZ_CHECK(a.w.code == (named ? 304 : 200), where);
  if (a.w.code == 304) {
    FUZZ_CHECK(a.w.body.empty() && !a.w.sent.Has("Content-Type"), where);
  } else {
    FUZZ_CHECK(a.w.code == 200 && a.w.sent.Get("Content-Type") == asset.content_type, where);
    FUZZ_CHECK(a.w.body == asset.body, where);
  }

  const Answer other = Serve(method == "GET" ? "HEAD" : "GET", path, fields);
  FUZZ_CHECK(Describe(other) == Describe(a) && other.w.body == a.w.body,
             where + "\n  and with the other method: " + Describe(other));
}

void ReplaceAll(std::string& text, std::string_view token, std::string_view value) {
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

void Run(std::string_view input) {
  const Site& site = Handler().site();
  const std::string_view method = TakeField(input, '\n');
  std::string target(TakeField(input, '\n'));
  ReplaceAll(target, "{root}", site.asset_root());

  CheckResolve(target);
  std::optional<transport::RequestTarget> split = transport::SplitTarget(target);
  // The transport answers 400 to the rest; the page never sees them.
  if (!split || !rest::ValidPathEscapes(split->path)) return;
  CheckResolve(split->path);

  const Site::Match m = site.Resolve(split->path);
  const std::string_view etag = m.asset != nullptr ? m.asset->etag : site.assets()[0].etag;
  std::vector<std::string> inm;
  while (!input.empty()) {
    inm.emplace_back(TakeField(input, '\n'));
    ReplaceAll(inm.back(), "{etag}", etag);
  }
  CheckServe(method, split->path, inm);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::Run(velmora::fuzz::AsText(data, size));
  return 0;
}
