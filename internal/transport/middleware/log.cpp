#include "internal/transport/middleware/log.h"

#include <chrono>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/log/log.h"

namespace velmora::middleware {

double DurationMs(core::Duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(us) / 1000.0;
}

rest::Middleware Logging(const logger::Logger& lg) {
  // The API has one operation, so its request logger is derived once instead of per request.
  const logger::Logger prediction_logger =
      lg.With({logger::String("operationId", "performPrediction")});
  return
      [lg, prediction_logger](rest::MiddlewareRequest&& req,
                              rest::MiddlewareNext next) -> core::Result<rest::MiddlewareResponse> {
        const logger::Logger request_logger =
            req.OperationID == "performPrediction"
                ? prediction_logger
                : lg.With({logger::String("operationId", req.OperationID)});
        request_logger.Info("started request");
        req.Context = log::ToCtx(req.Context, request_logger);

        const auto start = std::chrono::steady_clock::now();
        core::Result<rest::MiddlewareResponse> res = next(std::move(req));
        const double duration_ms = DurationMs(std::chrono::steady_clock::now() - start);

        if (!res.ok()) {
          const core::Error& err = res.error();
          if (const errcodes::ErrorCode* code = errcodes::AsErrorCode(err)) {
            request_logger.Error("request error", {logger::Int("status_code", code->StatusCode),
                                                   logger::String("message", code->Message),
                                                   logger::String("details", code->Details)});
          } else {
            request_logger.Error("request internal error", {logger::Err(err)});
          }
        }
        request_logger.Info("done request", {logger::Float64("duration_ms", duration_ms)});
        return res;
      };
}

}  // namespace velmora::middleware
