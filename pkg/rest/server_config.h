#pragma once
// The configuration of the API server and the options that change it.
//
// A serverConfig is filled once by NewServer (defaults, then the options in order) and read-only
// afterwards; options are immutable and may be shared.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/rest/http_middleware.h"
#include "pkg/rest/http_request.h"
#include "pkg/rest/http_response.h"
#include "pkg/telemetry/telemetry.h"

namespace velmora::rest {

using NotFoundHandler = std::function<void(ResponseWriter&, const Request&)>;
using MethodNotAllowedHandler =
    std::function<void(ResponseWriter&, const Request&, std::string_view allowed)>;
using ErrorHandler =
    std::function<void(const core::Context&, ResponseWriter&, const Request&, const core::Error&)>;

// The telemetry part. Absent providers are taken from the process-wide ones when the server is
// built; the tracer and the meter are always made then. Not owned: providers, tracers and meters
// live for the process.
struct otelConfig {
  telemetry::TracerProvider* TracerProvider = nullptr;
  telemetry::Tracer* Tracer = nullptr;
  telemetry::MeterProvider* MeterProvider = nullptr;
  telemetry::Meter* Meter = nullptr;
};

struct serverConfig : otelConfig {
  NotFoundHandler NotFound;                  // default: the standard 404 answer
  MethodNotAllowedHandler MethodNotAllowed;  // default: defaultMethodNotAllowed
  rest::ErrorHandler ErrorHandler;           // default: fallbackErrorHandler
  std::string Prefix;                        // removed from the front of routed paths
  rest::Middleware Middleware;               // empty: none
  int64_t MaxMultipartMemory = 32 << 20;     // read by nothing: no operation takes multipart
};

// The defaults above.
serverConfig NewServerConfig();

class ServerOption {
 public:
  virtual ~ServerOption() = default;
  virtual void applyServer(serverConfig& cfg) const = 0;
};

using ServerOptionPtr = std::shared_ptr<const ServerOption>;

// Sets Middleware: none gives no middleware, one gives that middleware, several give their chain
// with the first listed outermost.
ServerOptionPtr WithMiddleware(std::vector<Middleware> middlewares);
template <class... M>
ServerOptionPtr WithMiddleware(M... middlewares) {
  return WithMiddleware(std::vector<Middleware>{Middleware(std::move(middlewares))...});
}

// Telemetry providers to use instead of the process-wide ones (tests install recording ones).
ServerOptionPtr WithTracerProvider(telemetry::TracerProvider* provider);
ServerOptionPtr WithMeterProvider(telemetry::MeterProvider* provider);

}  // namespace velmora::rest
