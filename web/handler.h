#pragma once
// Handler: the HTTP handler that serves the planning page in front of the API.
//
// "/" is the page and "/static/<version>/..." its assets; GET and HEAD are answered (HEAD like
// GET: the HTTP layer sends the head only, with the length the body would have), with ETag and
// Cache-Control, and 304 when If-None-Match names the current validator. Another method on one
// of these paths gets 405 with "Allow: GET, HEAD"; a path under "/static/" that names no asset
// gets the API's standard 404. Every other request goes to the wrapped API handler untouched.
//
// Immutable after construction and safe for concurrent use. The wrapped handler is not owned
// and must outlive the Handler.

#include <memory>

#include "pkg/core/result.h"
#include "pkg/rest/http_handler.h"
#include "web/config.h"
#include "web/site.h"

namespace velmora::web {

class Handler final : public rest::HTTPHandler {
 public:
  Handler(std::unique_ptr<Site> site, const rest::HTTPHandler& api)
      : site_(std::move(site)), api_(api) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override;
  // The API's requests are as lengthy as the API says; the page's never are.
  bool Lengthy(const rest::Request& r) const override { return api_.Lengthy(r); }

  const Site& site() const { return *site_; }

 private:
  std::unique_ptr<Site> site_;
  const rest::HTTPHandler& api_;
};

// The handler to install on the listener in place of api. With cfg.Enabled a Handler over the
// embedded page; otherwise one that hands every request to api, so the answers are api's own.
// Fails only when the page cannot be built (see Site::Build). api must outlive the result.
core::Result<std::unique_ptr<rest::HTTPHandler>> Wrap(const Config& cfg,
                                                      const rest::HTTPHandler& api);

// True when a field value of If-None-Match ("*" or a list of entity tags) matches etag by the
// weak comparison that If-None-Match uses.
bool IfNoneMatchMatches(std::string_view field_value, std::string_view etag);

}  // namespace velmora::web
