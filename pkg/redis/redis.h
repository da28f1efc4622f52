#pragma once
// Client: the service's Redis adapter. It checks the server at start, offers a lock with an expiry
// that any number of instances can share through that server, and plain GET/SET.
//
// Safe for concurrent use from any number of threads without outside locking; commands run on a
// small pool of connections (see detail/pool.h). Every network wait is bounded by a 5-second limit
// per connection and, where an operation takes a context, by the context's deadline; a cancelled
// context ends the wait at once. The password is sent to the server and nowhere else: no error
// text and no log line holds it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/redis/config.h"

namespace velmora::redis {

namespace detail {
class Pool;
}  // namespace detail

// Releases a lock taken by Client::Lock. It deletes the key only while the key still holds the
// holder's token, so a lock that expired and was taken by someone else is left alone. Its outcome
// is not reported: when it fails (ctx ended, server unreachable) the key expires by itself. It may
// be called from any thread, more than once, and after the Client was closed or destroyed.
using ReleaseFunc = std::function<void(const core::Context& ctx)>;

// Lock's answer when the key is held, by anyone: "redis: lock already held".
const core::Error& ErrLockHeld();
// Get's answer for a key that does not exist: "redis: nil".
const core::Error& ErrNil();
// The answer of every operation once the client is closed, and of a second Close: "redis: client
// is closed".
const core::Error& ErrClosed();

class Client {
 public:
  // Connects to cfg.Host:cfg.Port ("%s:%d"), authenticating with cfg.Password when it is set and
  // selecting cfg.DB, and checks the server with PING within 5 seconds. On failure the error reads
  // "failed to connect to redis: " + the cause's text and wraps the cause (core::Is finds it).
  static core::Result<std::unique_ptr<Client>> New(const Config& cfg);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes the lock key for ttl: a fresh random token is written under key with an expiry of ttl
  // in whole milliseconds, in one atomic step, only if key is absent. No retry, no waiting.
  // When ctx has no deadline, the attempt gets one of now + ttl.
  // Errors: ErrLockHeld() itself when key is held, by anyone; any other failure is returned as
  // it came (a connection or server error, "i/o timeout", ctx.Err(), ErrClosed()).
  core::Result<ReleaseFunc> Lock(const core::Context& ctx, std::string_view key,
                                 core::Duration ttl);

  // The value under key. ErrNil() when the key does not exist.
  core::Result<std::string> Get(std::string_view key);
  // Stores value under key, with an expiry of ttl (rounded up to whole milliseconds) when ttl is
  // positive, else without expiry.
  core::Error Set(std::string_view key, std::string_view value, core::Duration ttl);

  // Closes the connections. Later calls fail with "redis: client is closed", and so does a second
  // Close.
  core::Error Close();

 private:
  explicit Client(std::shared_ptr<detail::Pool> pool);
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace velmora::redis
