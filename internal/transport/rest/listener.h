#pragma once
// Listener: the HTTP server's socket side. One acceptor on all interfaces (IPv6 with IPv4
// mapped, IPv4 alone where the kernel has no IPv6) hands accepted sockets round-robin to one
// io_context per worker thread; each connection is served by a coroutine on its worker. The
// connections share one memory budget; each worker keeps spare read buffers for its own. A worker
// polls for a moment after each burst of work before it sleeps, which keeps wake-ups off the
// requests of a steadily loaded server.
//
// Listen and Serve are called once, from one thread; Stop may be called from any thread. The
// handler is not owned and must outlive the listener.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/pkg/metrics/metrics.h"
#include "internal/transport/rest/request_reader.h"
#include "pkg/core/result.h"
#include "pkg/rest/http_handler.h"

namespace velmora::transport {

struct ListenerOptions {
  // Worker threads; 0 means one per CPU the process may run on (core::UsableCores).
  int threads = 0;
  // Threads that answer the requests the handler calls lengthy (rest::HTTPHandler::Lengthy), off
  // the workers, so that one long answer delays no other connection of its worker; 0 means one
  // per CPU. Their nice value is raised by lengthy_nice, so that short requests on the workers
  // get the CPU first while long ones compute.
  int lengthy_threads = 0;
  int lengthy_nice = 10;
  // Where requests and connections are counted; nullptr: nowhere. Must outlive the listener.
  metrics::Metrics* metrics = nullptr;
  ConnectionLimits limits;
  // What all connections together may buffer of their requests (see MemoryBudget); a request
  // that would need more is answered 503 and its connection closed.
  size_t memory_budget = size_t{64} << 20;
};

class Listener {
 public:
  // Binds port (0: the system chooses) on every interface and starts listening. Raises the soft
  // limit of open files to the hard limit first. On failure returns the failure's text, as
  // "listen tcp :8080: bind: address already in use", or "listen tcp: address 70000: invalid
  // port" for a port outside 0..65535.
  static core::Result<std::unique_ptr<Listener>> Listen(int64_t port,
                                                        const rest::HTTPHandler& handler,
                                                        ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int Port() const { return port_; }
  // The bytes the connections hold of their requests now, as the memory budget counts them.
  size_t BufferedBytes() const;
  // Serves on the calling thread and the other workers until Stop.
  void Serve();
  // Makes Serve return: stops accepting and abandons every connection. Safe from any thread. The
  // listener may be destroyed once Serve has returned.
  void Stop();

 private:
  struct Worker;
  struct Impl;
  Listener() = default;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace velmora::transport
