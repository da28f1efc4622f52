/*
 * Turns client calls into Redis commands and their replies into values or errors. Each operation
 * first checks for a transport error, then for the reply type it expects, and hands anything else
 * to ReplyError. Lock and the function it returns run their scripts on the same shared pool, which
 * therefore lives as long as the last of them.
 */
#include "pkg/redis/redis.h"

#include "pkg/redis/detail/pool.h"
#include "pkg/redis/detail/script.h"
#include "pkg/redis/detail/token.h"

namespace velmora::redis {

using detail::Reply;

namespace {

constexpr core::Duration kPingTimeout = std::chrono::seconds(5);

// Positive durations of less than a millisecond become one: the server refuses an expiry of 0.
int64_t ExpiryMillis(core::Duration ttl) {
  // Rounds up, so 1.2 ms becomes 2 and an expiry is never shorter than asked.
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(ttl).count();
  return ms < 1 ? 1 : ms;
}

// For a reply that is not of the expected type. A server error keeps the server's own text; any
// other type gets a fixed message.
core::Error ReplyError(const Reply& r) {
  if (r.IsError()) return core::New(r.str);
  return core::New("redis: unexpected reply");
}

}  // namespace

const core::Error& ErrLockHeld() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const core::Error* err = new core::Error(core::New("redis: lock already held"));
  return *err;
}

const core::Error& ErrNil() {
  static const core::Error* err = new core::Error(core::New("redis: nil"));
  return *err;
}

const core::Error& ErrClosed() {
  static const core::Error err = core::New("redis: client is closed");
  return err;
}

Client::Client(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

// Release functions may still hold the pool, so dropping pool_ alone would not close it.
Client::~Client() { pool_->Close(); }

core::Result<std::unique_ptr<Client>> Client::New(const Config& cfg) {
  // The default options are always accepted; were they ever refused, the refusal would read like
  // any other failure to connect.
  core::Result<std::shared_ptr<detail::Pool>> made = detail::Pool::New(cfg, detail::PoolOptions{});
  if (!made) return core::Wrap(made.error(), "failed to connect to redis");
  std::shared_ptr<detail::Pool> pool = std::move(made).value();
  // A fresh context: the check must not depend on anything the caller might cancel.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kPingTimeout);
  core::Result<Reply> pong = pool->Do(ctx, {"PING"});
  cancel();
  core::Error cause;
  if (!pong) {
    // An error reply such as NOAUTH counts as a successful Do, so the reply needs a check of its
    // own.
    cause = pong.error();
  } else if (pong->type != Reply::Type::kStatus || pong->str != "PONG") {
    cause = ReplyError(*pong);
  }
  if (cause) return core::Wrap(cause, "failed to connect to redis");
  return std::unique_ptr<Client>(new Client(std::move(pool)));
}

core::Result<ReleaseFunc> Client::Lock(const core::Context& ctx, std::string_view key,
                                       core::Duration ttl) {
  core::Result<std::string> token = detail::NewToken();
  if (!token) return token.error();
  if (ttl <= core::Duration::zero()) return core::New("redis: lock lifetime must be positive");

  core::Context attempt = ctx;
  core::CancelFunc cancel = [] {};
  // An answer later than ttl could report a lock whose key has already expired.
  if (!ctx.Deadline()) std::tie(attempt, cancel) = core::WithTimeout(ctx, ttl);
  // Named because the argument list only views it; 45 minutes become "2700000".
  const std::string ms = std::to_string(ExpiryMillis(ttl));
  core::Result<Reply> reply =
      detail::RunScript(*pool_, attempt, detail::kLockScript, key, {*token, ms});
  cancel();

  if (!reply) return reply.error();
  if (reply->type != Reply::Type::kInteger) return ReplyError(*reply);
  if (reply->integer == 0) return ErrLockHeld();

  // Owns copies of all it needs, since the caller's key view may be gone by the time of the
  // release.
  return ReleaseFunc([pool = pool_, key = std::string(key),
                      token = std::move(token).value()](const core::Context& release_ctx) {
    // The outcome is deliberately dropped: the expiry is the safety net.
    (void)detail::RunScript(*pool, release_ctx, detail::kUnlockScript, key, {token});
  });
}

core::Result<std::string> Client::Get(std::string_view key) {
  core::Result<Reply> reply = pool_->Do(core::Background(), {"GET", key});
  if (!reply) return reply.error();
  if (reply->type == Reply::Type::kNil) return ErrNil();
  if (reply->type != Reply::Type::kString) return ReplyError(*reply);
  return std::move(reply->str);
}

core::Error Client::Set(std::string_view key, std::string_view value, core::Duration ttl) {
  // The temporary string of the PX value lives until the whole initialisation ends, hence through
  // Do.
  core::Result<Reply> reply =
      ttl > core::Duration::zero()
          ? pool_->Do(core::Background(),
                      {"SET", key, value, "PX", std::to_string(ExpiryMillis(ttl))})
          : pool_->Do(core::Background(), {"SET", key, value});
  if (!reply) return reply.error();
  if (reply->type != Reply::Type::kStatus) return ReplyError(*reply);
  return {};
}

core::Error Client::Close() { return pool_->Close(); }

}  // namespace velmora::redis
