#pragma once
// The transport: builds the API server with request logging and serves it over HTTP on the
// configured port for the life of the process.
//
// New and Run are called once each; Run blocks and is meant for a thread of its own. The
// transport does not own the handler, which must outlive it.

#include <memory>

#include "internal/transport/rest/config.h"
#include "internal/transport/rest/listener.h"
#include "pkg/core/result.h"
#include "pkg/logger/logger.h"
#include "pkg/rest/server.h"
#include "web/config.h"

namespace velmora::transport {

class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Logs "started", listens on ":" + Port on every interface (Host is not used) and serves until
  // the process ends. When listening or serving fails it writes the failure's text and a stack
  // trace to standard error and ends the process with status 2; it never returns.
  [[noreturn]] void Run();

 private:
  friend core::Result<std::unique_ptr<Transport>> New(const logger::Logger& lg,
                                                      const rest::Handler& h, const Config& cfg,
                                                      const web::Config& page);
  Transport(logger::Logger lg, Config cfg, std::unique_ptr<rest::Server> srv)
      : lg(std::move(lg)), cfg(std::move(cfg)), srv(std::move(srv)) {}

  logger::Logger lg;
  Config cfg;
  std::unique_ptr<rest::Server> srv;
  std::unique_ptr<rest::HTTPHandler> front;  // what the listener serves: srv, or the page before it
};

// The API server over h with the request-logging middleware, behind the planning page when
// page.Enabled. Fails with the server's own error or the page's.
core::Result<std::unique_ptr<Transport>> New(const logger::Logger& lg, const rest::Handler& h,
                                             const Config& cfg, const web::Config& page = {});

}  // namespace velmora::transport
