#pragma once
// Request logging: a middleware of the API server that writes "started request", the outcome
// ("request error" / "request internal error") and "done request" with the duration for every
// operation call, all carrying "operationId", and hands the request's logger to the handler
// through the request context (see internal/pkg/log).
//
// The middleware holds only the process logger and may run on any number of threads at once.

#include "pkg/core/clock.h"
#include "pkg/logger/logger.h"
#include "pkg/rest/http_middleware.h"

namespace velmora::middleware {

// The request-logging middleware over lg. Durations are measured on the steady clock.
rest::Middleware Logging(const logger::Logger& lg);

// The "duration_ms" value for an elapsed time: whole microseconds (truncated) divided by 1000,
// so 1234 µs give 1.234 and 999 ns give 0.
double DurationMs(core::Duration elapsed);

}  // namespace velmora::middleware
