#pragma once
// Conn: one TCP connection to a Redis server, speaking the protocol through hiredis's command
// formatter and reply reader while doing its own socket I/O.
//
// The I/O is ours because the bounds matter more than convenience: every wait (connect, write,
// read) ends at the earlier of the connection's command time limit and the caller's context
// deadline, a cancelled context wakes the wait at once, and writes never raise SIGPIPE.
//
// A Conn is used by one thread at a time (the pool hands it out exclusively). Once a command has
// failed at the transport level (time-out, cancellation, reset, protocol error) the connection is
// Broken(): the server may still answer the abandoned command, so it must be closed, never reused.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/redis/config.h"
#include "pkg/redis/detail/reply.h"

struct redisReader;

namespace velmora::redis::detail {

// The text of a transport wait that hit the connection's own time limit.
inline constexpr std::string_view kIOTimeoutText = "i/o timeout";

class Conn {
 public:
  // Connects to cfg.Host:cfg.Port, authenticates with cfg.Password when it is not empty and
  // selects cfg.DB when it is not 0. Every step is bounded by ctx and by command_timeout.
  // Errors name the address but never the password: "dial tcp 127.0.0.1:6379: Connection
  // refused", a server's refusal as the server wrote it, or ctx.Err() when ctx ended first.
  // The host name lookup is the one step no bound reaches (getaddrinfo(3) blocks): give an
  // address or a name that the local resolver answers at once.
  static core::Result<std::unique_ptr<Conn>> Dial(const Config& cfg, const core::Context& ctx,
                                                  core::Duration command_timeout);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply. A server error reply is a successful result of type
  // kError. A transport failure is an error and leaves the connection Broken(). A ctx that is
  // done already fails with ctx.Err() before anything is sent, and the connection stays usable.
  core::Result<Reply> Do(const core::Context& ctx, std::span<const std::string_view> args);

  bool Broken() const { return broken_; }

  // False when the peer has closed or written to an idle connection; costs one poll(2).
  bool LooksIdle() const;

  const std::string& address() const { return address_; }

 private:
  struct Wakeup;  // the eventfd that a cancelled context signals
  Conn(int fd, std::string address, core::Duration command_timeout);

  core::Result<Reply> Exchange(const core::Context& ctx, std::span<const std::string_view> args);

  int fd_;
  std::string address_;
  core::Duration command_timeout_;
  redisReader* reader_;
  std::shared_ptr<Wakeup> wakeup_;
  bool broken_ = false;
};

}  // namespace velmora::redis::detail
