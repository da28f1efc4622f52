/*
 * Opens non-blocking TCP sockets to a Redis server and trades one command for one reply on them.
 * Dial resolves and connects, then sends its handshake commands through the same Do that callers
 * use. Do arms a context callback around Exchange, which writes the formatted command and feeds
 * received bytes to the hiredis reader until a reply is whole. Connect, write and read share
 * WaitFd, which polls the socket beside an eventfd that the callback signals. That eventfd is
 * never drained, so a connection whose callback has fired is given up.
 */
#include "pkg/redis/detail/conn.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "pkg/core/system.h"

namespace velmora::redis::detail {

// Held by shared pointer: each context callback keeps its own reference, so the descriptor stays
// open for a late Signal even after the Conn is gone.
struct Conn::Wakeup {
  int fd = -1;
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  // Runs on the thread that ends the context: one non-blocking write, nothing more.
  void Signal() const {
    // An eventfd takes writes of eight bytes, hence the fixed-width type.
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {
      // A full counter already wakes the waiter; nothing else can fail here.
    }
  }
};

namespace {

using Steady = std::chrono::steady_clock;

// When a wait must end and whether that moment is the caller's deadline or our own limit.
struct Bound {
  Steady::time_point at;
  bool from_context = false;
};

// Picks the earlier end; a tie counts as the context's. With a limit of 3 s and a deadline 1 s
// away, the result is now + 1 s with from_context set. The deadline is carried over to the steady
// clock, so a later change of the system time does not move the wait. A deadline already past
// gives a moment before now, which WaitFd reports at once.
Bound MakeBound(const core::Context& ctx, core::Duration limit) {
  const Steady::time_point now = Steady::now();
  Bound b{now + limit, false};
  if (std::optional<core::TimePoint> deadline = ctx.Deadline()) {
    const auto left = *deadline - std::chrono::system_clock::now();
    const Steady::time_point at = now + std::chrono::duration_cast<Steady::duration>(left);
    if (at <= b.at) b = Bound{at, true};
  }
  return b;
}

core::Error SysError(std::string_view op, const std::string& address, int err) {
  return core::OSError(std::string(op) + " tcp " + address, err);
}

// The fallback covers the moment when a wait has ended on the context's account but ctx.Err() is
// still empty; without it the caller would take the failure for success.
core::Error ContextError(const core::Context& ctx, const core::Error& fallback) {
  core::Error err = ctx.Err();
  return err ? err : fallback;
}

core::Error TimeoutError(const core::Context& ctx, const Bound& b, std::string_view op,
                         const std::string& address) {
  if (b.from_context) return ContextError(ctx, core::ErrDeadlineExceeded());
  return core::New(std::string(op) + " tcp " + address + ": " + std::string(kIOTimeoutText));
}

// Waits until fd is ready for events (or has an error to report), the bound passes, or ctx's
// wake-up fires. Returns empty when the next system call on fd should be tried.
core::Error WaitFd(int fd, short events, int wakeup_fd, const core::Context& ctx, const Bound& b,
                   std::string_view op, const std::string& address) {
  for (;;) {
    const auto left = b.at - Steady::now();
    if (left <= Steady::duration::zero()) return TimeoutError(ctx, b, op, address);
    // Rounded up: with 0.4 ms left, truncation would give poll a zero timeout and spin until the
    // bound passes.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd, events, 0}, {wakeup_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (n < 0) {
      // The remaining time is computed afresh from the fixed end, so repeated signals cannot
      // lengthen the wait.
      if (errno == EINTR) continue;
      return SysError(op, address, errno);
    }
    // Looked at before the socket, so cancellation wins when both are ready.
    if (fds[1].revents != 0) return ContextError(ctx, core::ErrCanceled());
    if (fds[0].revents != 0) return {};
  }
}

// Copies the whole tree, nested arrays by recursion, so the caller may free the hiredis reply
// straight afterwards. Nil and types without a case of their own become kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      // The explicit length keeps zero bytes inside a value.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// Runs one handshake command; a refusal by the server becomes an error with the server's text.
core::Error Handshake(Conn& conn, const core::Context& ctx,
                      std::initializer_list<std::string_view> args) {
  core::Result<Reply> r =
      conn.Do(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  if (!r) return r.error();
  if (r->IsError()) return core::New(r->str);
  return {};
}

}  // namespace

// Takes ownership of fd. The reader may come out null and wakeup_ is still unset; Dial deals with
// both before the first command.
Conn::Conn(int fd, std::string address, core::Duration command_timeout)
    : fd_(fd),
      address_(std::move(address)),
      command_timeout_(command_timeout),
      reader_(redisReaderCreate()) {}

Conn::~Conn() {
  ::close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

core::Result<std::unique_ptr<Conn>> Conn::Dial(const Config& cfg, const core::Context& ctx,
                                               core::Duration command_timeout) {
  const std::string address = cfg.Host + ":" + std::to_string(cfg.Port);
  if (ctx.Done()) return ctx.Err();
  if (cfg.Port < 1 || cfg.Port > 65535) return core::New("dial tcp " + address + ": invalid port");

  auto wakeup = std::make_shared<Wakeup>();
  wakeup->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup->fd < 0) return SysError("dial", address, errno);
  // Armed before the lookup, so a cancellation that arrives while getaddrinfo blocks is noticed
  // afterwards. The bound is fixed here too, so lookup time counts against it.
  std::function<bool()> stop = core::AfterFunc(ctx, [wakeup] { wakeup->Signal(); });
  const Bound bound = MakeBound(ctx, command_timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(cfg.Port);
  if (const int rc = ::getaddrinfo(cfg.Host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    stop();
    return core::New("dial tcp " + address + ": lookup " + cfg.Host + ": " + gai_strerror(rc));
  }

  int fd = -1;
  core::Error last;
  // Tries the addresses in order under one common bound. If the first of two refuses, last keeps
  // its error, fd returns to -1 and the second is tried; a connected fd ends the loop.
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("dial", address, errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      if (core::Error waited = WaitFd(fd, POLLOUT, wakeup->fd, ctx, bound, "dial", address)) {
        // Out of time or cancelled: the remaining addresses would fare no better.
        ::close(fd);
        ::freeaddrinfo(list);
        stop();
        return waited;
      }
      socklen_t len = sizeof err;
      // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded (0)
      // or why not.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      last = SysError("dial", address, err);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  // The callback has run or is running: the eventfd would wake the new connection's first wait, so
  // the socket is dropped.
  if (!stop()) {
    if (fd >= 0) ::close(fd);
    return ContextError(ctx, core::ErrCanceled());
  }
  if (fd < 0) return last ? last : core::New("dial tcp " + address + ": no address");
  // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
  // acknowledged, delaying a command.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

  // From here the Conn owns the socket, and the early returns below close it through the
  // destructor.
  std::unique_ptr<Conn> conn(new Conn(fd, address, command_timeout));
  if (conn->reader_ == nullptr) return core::New("redis: out of memory");
  // Must precede the handshake, since Do signals and polls through wakeup_.
  conn->wakeup_ = std::move(wakeup);
  // Each handshake command gets a bound of its own: with a 2 s limit and no context deadline, AUTH
  // and SELECT may each take 2 s on top of the connect. AUTH goes first because a server that
  // demands a password refuses SELECT until then.
  if (!cfg.Password.empty()) {
    if (core::Error err = Handshake(*conn, ctx, {"AUTH", cfg.Password})) return err;
  }
  if (cfg.DB != 0) {
    if (core::Error err = Handshake(*conn, ctx, {"SELECT", std::to_string(cfg.DB)})) return err;
  }
  return conn;
}

core::Result<Reply> Conn::Do(const core::Context& ctx, std::span<const std::string_view> args) {
  if (broken_) return core::New("redis: connection is broken");
  if (ctx.Done()) return ctx.Err();
  std::function<bool()> stop = core::AfterFunc(ctx, [w = wakeup_] { w->Signal(); });
  core::Result<Reply> r = Exchange(ctx, args);
  // A wake-up that fired may still be pending on the eventfd; rather than reason about whether it
  // belongs to this command, give the connection up.
  if (!stop()) broken_ = true;
  // A reply that arrived just before the context ended is still returned; only the connection is
  // lost.
  return r;
}

core::Result<Reply> Conn::Exchange(const core::Context& ctx,
                                   std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int len =
      redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len < 0) return core::New("redis: cannot format command");
  std::unique_ptr<char, void (*)(char*)> owned(cmd, [](char* p) { redisFreeCommand(p); });

  // One bound covers write and read: if sending uses 1 s of 3 s, 2 s remain for the reply.
  const Bound bound = MakeBound(ctx, command_timeout_);
  // Used for failures once sending may have begun; the formatting error above leaves the
  // connection usable.
  auto fail = [this](core::Error err) -> core::Result<Reply> {
    broken_ = true;
    return err;
  };

  size_t off = 0;
  while (off < static_cast<size_t>(len)) {
    const ssize_t n = ::send(fd_, cmd + off, static_cast<size_t>(len) - off, MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part: of 100 bytes, 60 accepted leaves off at 60 and the next round
      // sends 40.
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (core::Error err = WaitFd(fd_, POLLOUT, wakeup_->fd, ctx, bound, "write", address_)) {
        return fail(err);
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of 0 sets no errno, so EPIPE stands in for it.
      return fail(SysError("write", address_, n < 0 ? errno : EPIPE));
    }
  }

  char buf[16384];
  for (;;) {
    void* raw = nullptr;
    // The reader is asked before the socket. A null raw with REDIS_OK means the reply is still
    // incomplete; the reader keeps the fragment, so a reply split over several recv calls is
    // joined here.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      return fail(core::New(std::string("redis: protocol error: ") + reader_->errstr));
    }
    if (raw != nullptr) {
      Reply reply = Convert(static_cast<const redisReply*>(raw));
      freeReplyObject(raw);
      return reply;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) {
        return fail(core::New(std::string("redis: protocol error: ") + reader_->errstr));
      }
    } else if (n == 0) {
      return fail(core::New("read tcp " + address_ + ": connection closed by server"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (core::Error err = WaitFd(fd_, POLLIN, wakeup_->fd, ctx, bound, "read", address_)) {
        return fail(err);
      }
    } else if (errno != EINTR) {
      return fail(SysError("read", address_, errno));
    }
  }
}

bool Conn::LooksIdle() const {
  pollfd p{fd_, POLLIN, 0};
  // Zero timeout, so it never blocks. Pending data, a close or a socket error makes poll return 1,
  // and a failed poll gives -1; both count as not idle.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace velmora::redis::detail
