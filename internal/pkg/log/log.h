#pragma once
// The request logger in a context. The request-logging middleware stores each request's child
// logger with ToCtx before the request is handled; code running for that request reads it back
// with FromCtx. The key is private to this package, so nothing else can store or replace it.
//
// Contexts are immutable handles, so both functions are safe to call from any thread.

#include <optional>

#include "pkg/core/context.h"
#include "pkg/logger/logger.h"

namespace velmora::log {

// A new context, a child of ctx, that carries logger (copied; a Logger is a cheap handle).
core::Context ToCtx(const core::Context& ctx, const logger::Logger& logger);

// The logger stored by ToCtx in ctx or its nearest ancestor that has one, or std::nullopt.
std::optional<logger::Logger> FromCtx(const core::Context& ctx);

}  // namespace velmora::log
