#include "pkg/rest/router.h"

#include <string>

#include "pkg/rest/http_path.h"
#include "pkg/rest/server.h"

namespace velmora::rest {

void NotFound(ResponseWriter& w, const Request&) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void defaultMethodNotAllowed(ResponseWriter& w, const Request& r, std::string_view allowed) {
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Methods", allowed);
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Allow", allowed);
  w.WriteHeader(405);
}

void Server::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string scratch;  // only used (and allocated) for paths holding escapes
  RoutePath route = ResolveRoutePath(r.path, scratch);
  std::string_view elem = route.elem;

  const std::string& prefix = base.cfg.Prefix;
  if (!prefix.empty()) {
    if (!elem.starts_with(prefix)) {
      base.notFound(w, r);
      return;
    }
    elem.remove_prefix(prefix.size());
  }
  if (elem.empty()) {
    base.notFound(w, r);
    return;
  }
  if (elem == "/api/v1/prediction") {
    if (r.method == "POST") {
      handlePerformPredictionRequest(route.escaped, w, r);
    } else {
      base.notAllowed(w, r, "POST");
    }
    return;
  }
  base.notFound(w, r);
}

}  // namespace velmora::rest
