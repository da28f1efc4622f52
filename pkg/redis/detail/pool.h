#pragma once
// Pool: a small pool of Redis connections shared by every thread of the process.
//
// Safe for concurrent use without outside locking. At most max_open connections exist at once;
// a caller that finds them all busy waits for one, as long as its context allows. Connections are
// dialled on demand, kept for reuse while they are healthy (at most max_idle of them), and closed
// as soon as a command on them failed at the transport level.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/redis/config.h"
#include "pkg/redis/detail/conn.h"
#include "pkg/redis/detail/reply.h"

namespace velmora::redis::detail {

struct PoolOptions {
  int64_t max_open = 10;  // at least 1
  size_t max_idle = 10;
  // The time limit of each network wait of a command; a context deadline may shorten it.
  core::Duration command_timeout = std::chrono::seconds(5);
};

class Pool {
 public:
  // A pool that dials cfg on demand; nothing is dialled yet. Refuses options under which no
  // command could ever run, rather than let every caller wait for nothing: a max_open below 1
  // ("redis: a pool needs at least one connection", since no caller would ever get one) and a
  // command_timeout that is not positive ("redis: command time limit must be positive", since
  // every network wait would end before it began).
  static core::Result<std::shared_ptr<Pool>> New(Config cfg, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one command on a pooled connection. A server error reply is a successful result of type
  // kError; transport failures, time-outs and ctx.Err() are errors.
  core::Result<Reply> Do(const core::Context& ctx, std::span<const std::string_view> args)
      EXCLUDES(mu_);
  core::Result<Reply> Do(const core::Context& ctx, std::initializer_list<std::string_view> args) {
    return Do(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Closes the idle connections and refuses every later command with ErrClosed() (redis.h).
  // Connections in use are closed when their command ends. A second Close returns ErrClosed().
  core::Error Close() EXCLUDES(mu_);

 private:
  struct Slots;  // the count of connections in use, shared with context callbacks
  Pool(Config cfg, PoolOptions options);
  core::Error AcquireSlot(const core::Context& ctx);
  void ReleaseSlot();
  std::unique_ptr<Conn> TakeIdle() EXCLUDES(mu_);
  void Return(std::unique_ptr<Conn> conn) EXCLUDES(mu_);

  const Config cfg_;
  const PoolOptions options_;
  const std::shared_ptr<Slots> slots_;
  core::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
};

}  // namespace velmora::redis::detail
