// The same libbacktrace set-up as the logger's stack traces: one process-wide state.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include "internal/transport/rest/transport.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <sstream>
#include <string>

#include "internal/transport/middleware/log.h"
#include "pkg/logger/stacktrace.h"
#include "web/handler.h"

namespace velmora::transport {
namespace {

// Ends the process the way a failed server ends: the failure and where it happened on standard
// error, status 2, no shutdown steps.
[[noreturn]] void Crash(const core::Error& err) {
  std::ostringstream out;
  const boost::stacktrace::stacktrace here;  // captured now, symbolized under the logger's lock
  out << err.Text() << "\n\n";
  logger::Symbolizing([&] { out << here; });
  std::string text = out.str();
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  _exit(2);
}

}  // namespace

core::Result<std::unique_ptr<Transport>> New(const logger::Logger& lg, const rest::Handler& h,
                                             const Config& cfg, const web::Config& page) {
  rest::Middleware logging = middleware::Logging(lg);
  core::Result<std::unique_ptr<rest::Server>> srv =
      rest::NewServer(h, {rest::WithMiddleware(std::move(logging))});
  if (!srv.ok()) return srv.error();
  std::unique_ptr<Transport> t(new Transport(lg, cfg, std::move(*srv)));
  core::Result<std::unique_ptr<rest::HTTPHandler>> front = web::Wrap(page, *t->srv);
  if (!front.ok()) return front.error();
  t->front = std::move(front).value();
  return t;
}

void Transport::Run() {
  lg.Info("started");
  ListenerOptions options;
  options.metrics = metrics_;
  core::Result<std::unique_ptr<Listener>> listener = Listener::Listen(cfg.Port, *front, options);
  if (!listener.ok()) Crash(listener.error());
  listener_.store(listener->get());
  (*listener)->Serve();
  // Serving only ends when something stopped the listener, which nothing in the service does.
  Crash(core::New("http: server stopped serving"));
}

}  // namespace velmora::transport
