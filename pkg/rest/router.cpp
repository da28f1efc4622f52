/*
 * Writes the fallback answers for requests that reach no operation, setting headers before the
 * status.
 */
#include "pkg/rest/router.h"

namespace velmora::rest {

void NotFound(ResponseWriter& w, const Request&) {
  Headers& h = w.Header();
  // A length set earlier would belong to another body than the one written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void defaultMethodNotAllowed(ResponseWriter& w, const Request& r, std::string_view allowed) {
  // The method comparison is case-sensitive, so "options" gets 405.
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Methods", allowed);
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Allow", allowed);
  w.WriteHeader(405);
}

}  // namespace velmora::rest
