#include "cmd/api/health.h"

#include "pkg/core/datetime.h"
#include "pkg/core/duration.h"

namespace velmora::api {

bool HealthHandler::Ready(std::string& reason) const {
  const grib::live::DatasetLease lease = service_.LeaseDataset();
  if (!lease) {
    reason = "no forecast cycle installed yet";
    return false;
  }
  const std::string cycle = core::FormatRFC3339(core::UTC(lease.Run()));
  const core::Duration age = clock_.Now() - lease.Run();
  if (age >= ttl_ + interval_) {
    reason = "the installed cycle " + cycle + " is " + core::FormatDuration(age) +
             " old, beyond the dataset lifetime (" + core::FormatDuration(ttl_) +
             ") plus the update interval (" + core::FormatDuration(interval_) + ")";
    return false;
  }
  reason = "ready: cycle " + cycle + ", " + core::FormatDuration(age) + " old";
  return true;
}

void HealthHandler::ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const {
  const bool health = r.path == "/healthz", ready = r.path == "/readyz";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  if (!health && !ready) {
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    w.WriteHeader(405);
    (void)w.Write("method not allowed\n");
    return;
  }
  if (health) {
    w.WriteHeader(200);
    (void)w.Write("ok\n");
    return;
  }
  std::string reason;
  w.WriteHeader(Ready(reason) ? 200 : 503);
  (void)w.Write(reason + "\n");
}

}  // namespace velmora::api
