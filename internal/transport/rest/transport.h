#pragma once
// The transport: builds the API server with request logging and serves it over HTTP on the
// configured port for the life of the process.
//
// New and Run are called once each; Run blocks and is meant for a thread of its own. The
// transport does not own the handler, which must outlive it.

#include <atomic>
#include <memory>

#include "internal/pkg/metrics/metrics.h"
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

  // Counts requests and connections into m from the next Run on (call before it); m must outlive
  // the transport.
  void CountInto(metrics::Metrics* m) { metrics_ = m; }
  // What the connections hold of their requests now (0 before Run has listened).
  size_t BufferedBytes() const {
    const Listener* l = listener_.load();
    return l != nullptr ? l->BufferedBytes() : 0;
  }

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
  metrics::Metrics* metrics_ = nullptr;
  std::atomic<const Listener*> listener_{nullptr};  // set once Run has listened
};

// The API server over h with the request-logging middleware, behind the planning page when
// page.Enabled. Fails with the server's own error or the page's.
core::Result<std::unique_ptr<Transport>> New(const logger::Logger& lg, const rest::Handler& h,
                                             const Config& cfg, const web::Config& page = {});

}  // namespace velmora::transport
