#include "cmd/api/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::string HealthHandler::Metrics() const {
  metrics::Snapshot snap;
  snap.now = clock_.Now();
  if (const grib::live::DatasetLease lease = service_.LeaseDataset()) snap.cycle = lease.Run();
  snap.budget_used_bytes = buffered_ ? buffered_() : 0;
  // The directory as it is now: retention, other instances and operators change it.
  if (DIR* d = opendir(dir_.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      snap.bytes_on_disk += st.st_size;
      if (name.ends_with(".cube")) ++snap.cycles_on_disk;
    }
    closedir(d);
  }
  return metrics_.Exposition(snap);
}

void HealthHandler::ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const {
  const bool health = r.path == "/healthz", ready = r.path == "/readyz",
             scrape = r.path == "/metrics";
  w.Header().Set("Content-Type",
                 scrape ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  if (!health && !ready && !scrape) {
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
  if (scrape) {
    w.WriteHeader(200);
    (void)w.Write(Metrics());
    return;
  }
  std::string reason;
  w.WriteHeader(Ready(reason) ? 200 : 503);
  (void)w.Write(reason + "\n");
}

}  // namespace velmora::api
