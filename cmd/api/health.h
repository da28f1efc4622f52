#pragma once
// The operator's port (ORVO_VELMORA_METRICS_PORT): what a load balancer or an orchestrator probes,
// on a listener of its own so that the API's port and paths stay as they are.
//
//   GET /healthz  200 "ok": the process serves.
//   GET /readyz   200 once a forecast cycle is installed whose age (from its run time) is below
//                 the dataset lifetime plus the update interval, else 503; the body says why.
//
// Other paths are 404, other methods 405. Immutable; safe from any thread.

#include <string>

#include "internal/service/service.h"
#include "pkg/core/clock.h"
#include "pkg/rest/http_handler.h"

namespace velmora::api {

class HealthHandler final : public rest::HTTPHandler {
 public:
  // service must outlive the handler.
  HealthHandler(const service::Service& service, core::Duration ttl, core::Duration interval,
                const core::Clock& clock = core::SystemClock())
      : service_(service), ttl_(ttl), interval_(interval), clock_(clock) {}

  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override;

  // The readiness and its reason, as /readyz answers them.
  bool Ready(std::string& reason) const;

 private:
  const service::Service& service_;
  const core::Duration ttl_, interval_;
  const core::Clock& clock_;
};

}  // namespace velmora::api
