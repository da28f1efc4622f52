/*
 * Runs each command under a slot: Do takes the slot, reuses an idle connection or dials one, runs
 * the command and offers the connection back through Return. The slots limit how many commands run
 * at once, while mu_ guards only closed_ and idle_ and is not held during dialling or network
 * waits.
 */
#include "pkg/redis/pool.h"

namespace velmora::redis {

const core::Error& ErrClosed() {
  static const core::Error err = core::New("redis: client is closed");
  return err;
}

Pool::Pool(Config cfg, PoolOptions options)
    : cfg_(std::move(cfg)), options_(options), slots_(options.max_open) {}

Pool::~Pool() { Close(); }

std::unique_ptr<Conn> Pool::TakeIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    // A server that restarted or dropped us while idle shows up as a readable socket; finding it
    // now costs one poll instead of a failed command.
    if (conn->LooksIdle()) return conn;
  }
  return nullptr;
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  if (conn->Broken()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A command may end after Close; its connection is then destroyed here instead of joining a list
  // nobody empties again.
  if (closed_ || idle_.size() >= options_.max_idle) return;
  idle_.push_back(std::move(conn));
}

core::Result<Reply> Pool::Do(const core::Context& ctx, std::span<const std::string_view> args) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed();
  }
  if (core::Error err = slots_.Acquire(ctx)) return err;
  struct SlotRelease {
    core::Semaphore& s;
    ~SlotRelease() { s.Release(); }
  } release{slots_};

  std::unique_ptr<Conn> conn = TakeIdle();
  if (conn == nullptr) {
    core::Result<std::unique_ptr<Conn>> dialled = Conn::Dial(cfg_, ctx, options_.command_timeout);
    if (!dialled) return dialled.error();
    conn = std::move(dialled).value();
  }
  core::Result<Reply> reply = conn->Do(ctx, args);
  // Runs before release gives up the slot, so the next waiter can find this connection idle and
  // need not dial.
  Return(std::move(conn));
  return reply;
}

core::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    // Swapped out so that the connections are destroyed after mu_ is released.
    idle.swap(idle_);
  }
  return {};
}

}  // namespace velmora::redis
