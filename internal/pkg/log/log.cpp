#include "internal/pkg/log/log.h"

#include <memory>

namespace velmora::log {
namespace {

// Only its address matters: it is the context key.
const char kLoggerKey = 0;

}  // namespace

core::Context ToCtx(const core::Context& ctx, const logger::Logger& logger) {
  return core::WithValue(ctx, &kLoggerKey, std::make_shared<const logger::Logger>(logger));
}

std::optional<logger::Logger> FromCtx(const core::Context& ctx) {
  std::shared_ptr<const logger::Logger> stored = ctx.Value<logger::Logger>(&kLoggerKey);
  if (!stored) return std::nullopt;
  return *stored;
}

}  // namespace velmora::log
