#include "web/handler.h"

#include "pkg/rest/router.h"

namespace velmora::web {
namespace {

constexpr std::string_view kAllowed = "GET, HEAD";

// Hands every request to the API: the handler of a service whose page is off.
class PassThrough final : public rest::HTTPHandler {
 public:
  explicit PassThrough(const rest::HTTPHandler& api) : api_(api) {}
  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override {
    api_.ServeHTTP(w, r);
  }
  bool Lengthy(const rest::Request& r) const override { return api_.Lengthy(r); }

 private:
  const rest::HTTPHandler& api_;
};

bool NotModified(const rest::Request& r, std::string_view etag) {
  if (r.header == nullptr) return false;
  bool match = false;
  // Every field counts: a list may be split over several lines of the same name.
  r.header->ForEach([&](std::string_view name, std::string_view value) {
    if (!match && rest::EqualFold(name, "If-None-Match")) match = IfNoneMatchMatches(value, etag);
  });
  return match;
}

}  // namespace

bool IfNoneMatchMatches(std::string_view field_value, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  std::string_view s = field_value;
  for (;;) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) {
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
    if (s.front() == '*') return true;
    if (s.starts_with("W/")) s.remove_prefix(2);
    // An entity tag is a quoted string without escapes; a comma may stand inside the quotes,
    // so the list is read tag by tag rather than split at commas.
    if (s.empty() || s.front() != '"') return false;
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (s.substr(0, close + 1) == etag) return true;
    s.remove_prefix(close + 1);
  }
}

void Handler::ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const {
  const Site::Match m = site_->Resolve(r.path);
  if (m.route == Site::Route::kElsewhere) {
    api_.ServeHTTP(w, r);
    return;
  }
  if (m.route == Site::Route::kUnknownAsset) {
    rest::NotFound(w, r);
    return;
  }
  rest::Headers& h = w.Header();
  if (r.method != "GET" && r.method != "HEAD") {
    h.Set("Allow", kAllowed);
    w.WriteHeader(405);
    return;
  }
  const Asset& a = *m.asset;
  h.Set("ETag", a.etag);
  h.Set("Cache-Control", a.cache_control);
  h.Set("X-Content-Type-Options", "nosniff");
  if (a.page) {
    h.Set("Content-Security-Policy", site_->content_security_policy());
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Frame-Options", "DENY");
  }
  if (NotModified(r, a.etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", a.content_type);
  w.WriteHeader(200);
  (void)w.Write(a.body);
}

core::Result<std::unique_ptr<rest::HTTPHandler>> Wrap(const Config& cfg,
                                                      const rest::HTTPHandler& api) {
  if (!cfg.Enabled) return std::unique_ptr<rest::HTTPHandler>(new PassThrough(api));
  core::Result<std::unique_ptr<Site>> site = Site::Build(cfg, EmbeddedFiles());
  if (!site.ok()) return core::Wrap(site.error(), "failed to build the planning page");
  return std::unique_ptr<rest::HTTPHandler>(new Handler(std::move(site).value(), api));
}

}  // namespace velmora::web
