#pragma once
// The operator's port (ORVO_VELMORA_METRICS_PORT): what a load balancer, an orchestrator or a
// Prometheus server asks, on a listener of its own so that the API's port and paths stay as they
// are.
//
//   GET /metrics  the service's metrics in the Prometheus text format (metrics::Metrics), with
//                 the installed cycle, the API's connection buffers and the data directory's
//                 cycles and bytes read at the scrape.
//   GET /healthz  200 "ok": the process serves.
//   GET /readyz   200 once a forecast cycle is installed whose age (from its run time) is below
//                 the dataset lifetime plus the update interval, else 503; the body says why.
//
// Other paths are 404, other methods 405. Immutable; safe from any thread.

#include <functional>
#include <string>

#include "internal/pkg/metrics/metrics.h"
#include "internal/service/service.h"
#include "pkg/core/clock.h"
#include "pkg/rest/http_handler.h"

namespace velmora::api {

class HealthHandler final : public rest::HTTPHandler {
 public:
  // What /metrics reads at a scrape beside the counts: the API's connection buffers.
  using BufferedBytes = std::function<int64_t()>;

  // service and metrics must outlive the handler; dir is the data directory.
  HealthHandler(const service::Service& service, const metrics::Metrics& metrics, std::string dir,
                BufferedBytes buffered, core::Duration ttl, core::Duration interval,
                const core::Clock& clock = core::SystemClock())
      : service_(service),
        metrics_(metrics),
        dir_(std::move(dir)),
        buffered_(std::move(buffered)),
        ttl_(ttl),
        interval_(interval),
        clock_(clock) {}

  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override;

  // The readiness and its reason, as /readyz answers them.
  bool Ready(std::string& reason) const;

 private:
  std::string Metrics() const;

  const service::Service& service_;
  const metrics::Metrics& metrics_;
  const std::string dir_;
  const BufferedBytes buffered_;
  const core::Duration ttl_, interval_;
  const core::Clock& clock_;
};

}  // namespace velmora::api
