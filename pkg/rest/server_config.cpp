#include "pkg/rest/server_config.h"

#include "pkg/rest/encode_response.h"
#include "pkg/rest/router.h"

namespace velmora::rest {

serverConfig NewServerConfig() {
  serverConfig cfg;
  cfg.NotFound = NotFound;
  cfg.MethodNotAllowed = defaultMethodNotAllowed;
  cfg.ErrorHandler = fallbackErrorHandler;
  return cfg;
}

namespace {

class MiddlewareOption final : public ServerOption {
 public:
  explicit MiddlewareOption(Middleware m) : middleware_(std::move(m)) {}
  void applyServer(serverConfig& cfg) const override { cfg.Middleware = middleware_; }

 private:
  Middleware middleware_;
};

class TracerProviderOption final : public ServerOption {
 public:
  explicit TracerProviderOption(telemetry::TracerProvider* p) : provider_(p) {}
  void applyServer(serverConfig& cfg) const override { cfg.TracerProvider = provider_; }

 private:
  telemetry::TracerProvider* provider_;
};

class MeterProviderOption final : public ServerOption {
 public:
  explicit MeterProviderOption(telemetry::MeterProvider* p) : provider_(p) {}
  void applyServer(serverConfig& cfg) const override { cfg.MeterProvider = provider_; }

 private:
  telemetry::MeterProvider* provider_;
};

}  // namespace

ServerOptionPtr WithMiddleware(std::vector<Middleware> middlewares) {
  return std::make_shared<MiddlewareOption>(ChainMiddlewares(std::move(middlewares)));
}

ServerOptionPtr WithTracerProvider(telemetry::TracerProvider* provider) {
  return std::make_shared<TracerProviderOption>(provider);
}

ServerOptionPtr WithMeterProvider(telemetry::MeterProvider* provider) {
  return std::make_shared<MeterProviderOption>(provider);
}

}  // namespace velmora::rest
