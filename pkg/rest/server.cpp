#include "pkg/rest/server.h"

namespace velmora::rest {
namespace {

constexpr std::string_view kInstrumentationScope = "velmora/pkg/rest";
constexpr std::string_view kInstrumentationVersion = "semver:0.2.0";

// initOTEL: providers default to the process-wide ones.
void initOTEL(otelConfig& cfg) {
  if (cfg.TracerProvider == nullptr) cfg.TracerProvider = &telemetry::GetTracerProvider();
  if (cfg.MeterProvider == nullptr) cfg.MeterProvider = &telemetry::GetMeterProvider();
  cfg.Tracer = &cfg.TracerProvider->GetTracer(kInstrumentationScope, kInstrumentationVersion);
  cfg.Meter = &cfg.MeterProvider->GetMeter(kInstrumentationScope, kInstrumentationVersion);
}

}  // namespace

core::Result<std::unique_ptr<Server>> NewServer(const Handler& h,
                                                std::vector<ServerOptionPtr> opts) {
  baseServer b;
  b.cfg = newServerConfig();
  for (const ServerOptionPtr& opt : opts) {
    if (opt) opt->applyServer(b.cfg);
  }
  initOTEL(b.cfg);

  auto requests = b.cfg.Meter->NewInt64Counter("rest.server.request_count",
                                               "Incoming request count total", "{count}");
  if (!requests.ok()) return requests.error();
  b.requests = *requests;
  auto errors =
      b.cfg.Meter->NewInt64Counter("rest.server.errors_count", "Incoming errors total", "{count}");
  if (!errors.ok()) return errors.error();
  b.errors = *errors;
  auto duration = b.cfg.Meter->NewFloat64Histogram("rest.server.duration",
                                                   "Incoming end to end duration", "ms");
  if (!duration.ok()) return duration.error();
  b.duration = *duration;

  return std::unique_ptr<Server>(new Server(h, std::move(b)));
}

}  // namespace velmora::rest
