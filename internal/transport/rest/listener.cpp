#include "internal/transport/rest/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/transport/rest/detail/connection.h"
#include "pkg/core/system.h"

namespace velmora::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Spare read buffers each worker keeps for its connections: enough for the idle keep-alive
// connections of a busy worker, a megabyte at most.
constexpr size_t kSpareBuffers = 64;
}  // namespace

struct Listener::Worker {
  explicit Worker(MemoryBudget& budget) : stash(budget, RequestReader::kReadChunk, kSpareBuffers) {}

  // Declared before the io_context: connections still suspended when the context is destroyed
  // unregister themselves from them and give their buffers back.
  detail::ConnectionRegistry registry;
  BufferStash stash;
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

// Members are destroyed in reverse order: the acceptor (bound to the first worker's context)
// before the workers, and each worker's context, with the coroutine frames it still holds, while
// the handler and the options those frames refer to are alive.
struct Listener::Impl {
  explicit Impl(const ListenerOptions& o) : options(o), budget(o.memory_budget) {}

  const rest::HTTPHandler* handler = nullptr;
  ListenerOptions options;
  MemoryBudget budget;  // before the workers, whose connections and stashes draw on it
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;  // bound to workers[0]
  std::vector<std::thread> threads;
  // The threads that answer lengthy requests. After the workers: a connection whose handler
  // call waits here is held by this context, and its destruction needs its worker's registry,
  // stash and socket context.
  asio::io_context lengthy;
  asio::executor_work_guard<asio::io_context::executor_type> lengthy_guard{lengthy.get_executor()};
  std::vector<std::thread> lengthy_threads;
  std::atomic<bool> stopped{false};

  // Accepts connections and hands them round-robin to the workers until the acceptor is closed.
  // A member coroutine over the Impl and nothing else: its frame lives in a context the Impl owns,
  // so whatever the frame refers to outlives it, however Serve returns.
  asio::awaitable<void> AcceptLoop();
};

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How often each worker's sweeper closes the connections whose time limit has passed.
constexpr std::chrono::milliseconds kSweepInterval(250);

void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The text of a socket call's failure, as network tools print it: the kernel's lower-case one.
std::string Describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::ErrnoText(ec.value());
  return ec.message();
}

bool NoIPv6(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == asio::error::operation_not_supported;
}

// Opens, binds and listens on the wildcard address of one protocol. step names the call that
// failed.
boost::system::error_code OpenAcceptor(tcp::acceptor& a, bool v6, int port, const char** step) {
  boost::system::error_code ec;
  *step = "socket";
  if (a.open(v6 ? tcp::v6() : tcp::v4(), ec)) return ec;
  *step = "setsockopt";
  if (v6 && a.set_option(asio::ip::v6_only(false), ec)) return ec;
  // Lets a restarted service bind while old connections linger in TIME_WAIT; unlike SO_REUSEPORT
  // it does not let two listeners share the port.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec)) return ec;
  *step = "bind";
  auto any = v6 ? asio::ip::address(asio::ip::address_v6::any())
                : asio::ip::address(asio::ip::address_v4::any());
  if (a.bind(tcp::endpoint(any, static_cast<unsigned short>(port)), ec)) return ec;
  *step = "listen";
  if (a.listen(asio::socket_base::max_listen_connections, ec)) return ec;
  return {};
}

// How long a worker keeps polling for more work after its last handler before it sleeps in the
// kernel. Under steady traffic the next request arrives well within this window, so the worker
// never pays the wake-up of a sleeping thread (tens of microseconds on bare metal, up to
// milliseconds for an idle virtual CPU), which dominates the tail latency at moderate load. An
// idle server spends at most this long per burst of requests.
constexpr std::chrono::microseconds kSpinBeforeSleep(100);

// Runs ctx until it is stopped, polling briefly between bursts of work instead of sleeping at
// once.
void RunWorker(asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  while (!ctx.stopped()) {
    if (ctx.run_one() == 0) return;  // sleeps until there is work
    Clock::time_point idle_until = Clock::now() + kSpinBeforeSleep;
    while (!ctx.stopped()) {
      if (ctx.poll() > 0) {
        idle_until = Clock::now() + kSpinBeforeSleep;
      } else if (Clock::now() >= idle_until) {
        break;
      }
    }
  }
}

bool OutOfResources(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// The completion of every coroutine the listener starts. Connections end by returning; an
// exception that still escapes one is reported on standard error and ends that coroutine only.
void ReportUnexpectedEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::string line =
        std::string("http: connection ended by an unexpected failure: ") + ex.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<void> Listener::Impl::AcceptLoop() {
  asio::steady_timer backoff(workers[0]->ctx);
  size_t next = 0;
  std::chrono::milliseconds delay(0);
  for (;;) {
    Worker& w = *workers[next];
    auto [ec, socket] = co_await acceptor->async_accept(w.ctx, kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: the pending connection stays queued, so pause instead of
      // spinning on it; any other failure concerns that one connection only.
      if (OutOfResources(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUseTuple);
      }
      continue;
    }
    delay = std::chrono::milliseconds(0);
    asio::co_spawn(
        w.ctx,
        detail::ServeConnection(std::move(socket), {*handler, options.limits, budget, w.registry,
                                                    w.stash, lengthy, options.metrics}),
        ReportUnexpectedEnd);
    next = (next + 1) % workers.size();
  }
}

core::Result<std::unique_ptr<Listener>> Listener::Listen(int64_t port,
                                                         const rest::HTTPHandler& handler,
                                                         ListenerOptions options) {
  if (port < 0 || port > 65535) {
    return core::New("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  RaiseOpenFileLimit();
  std::unique_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>(options);
  Impl& impl = *l->impl_;
  impl.handler = &handler;
  const int threads = options.threads > 0 ? options.threads : core::UsableCores();
  for (int i = 0; i < threads; ++i) impl.workers.push_back(std::make_unique<Worker>(impl.budget));
  const int lengthy = options.lengthy_threads > 0 ? options.lengthy_threads : core::UsableCores();
  for (int i = 0; i < lengthy; ++i) {
    impl.lengthy_threads.emplace_back([&ctx = impl.lengthy, nice = options.lengthy_nice] {
      core::LowerThreadPriority(nice);
      ctx.run();
    });
  }

  impl.acceptor = std::make_unique<tcp::acceptor>(impl.workers[0]->ctx);
  const char* step = "";
  boost::system::error_code ec = OpenAcceptor(*impl.acceptor, true, static_cast<int>(port), &step);
  if (ec && NoIPv6(ec)) {
    boost::system::error_code ignored;
    impl.acceptor->close(ignored);
    ec = OpenAcceptor(*impl.acceptor, false, static_cast<int>(port), &step);
  }
  if (ec) {
    return core::New("listen tcp :" + std::to_string(port) + ": " + step + ": " + Describe(ec));
  }
  l->port_ = impl.acceptor->local_endpoint(ec).port();
  return l;
}

Listener::~Listener() {
  Stop();
  if (impl_) {
    for (std::thread& t : impl_->threads) {
      if (t.joinable()) t.join();
    }
    for (std::thread& t : impl_->lengthy_threads) t.join();
  }
}

size_t Listener::BufferedBytes() const { return impl_->budget.used(); }

void Listener::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  for (auto& w : impl_->workers) w->ctx.stop();
  impl_->lengthy.stop();
}

void Listener::Serve() {
  Impl& impl = *impl_;
  for (auto& w : impl.workers) {
    asio::co_spawn(w->ctx, detail::Sweep(w->registry, kSweepInterval), ReportUnexpectedEnd);
  }
  asio::co_spawn(impl.workers[0]->ctx, impl.AcceptLoop(), ReportUnexpectedEnd);

  for (size_t i = 1; i < impl.workers.size(); ++i) {
    Worker* w = impl.workers[i].get();
    impl.threads.emplace_back([w] { RunWorker(w->ctx); });
  }
  RunWorker(impl.workers[0]->ctx);
  for (std::thread& t : impl.threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velmora::transport
