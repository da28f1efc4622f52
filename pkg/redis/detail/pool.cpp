#include "pkg/redis/detail/pool.h"

#include "pkg/redis/redis.h"

namespace velmora::redis::detail {

struct Pool::Slots {
  core::Mutex mu;
  core::CondVar cv;
  int64_t used GUARDED_BY(mu) = 0;
};

core::Result<std::shared_ptr<Pool>> Pool::New(Config cfg, PoolOptions options) {
  if (options.max_open < 1) return core::New("redis: a pool needs at least one connection");
  if (options.command_timeout <= core::Duration::zero()) {
    return core::New("redis: command time limit must be positive");
  }
  return std::shared_ptr<Pool>(new Pool(std::move(cfg), options));
}

Pool::Pool(Config cfg, PoolOptions options)
    : cfg_(std::move(cfg)), options_(options), slots_(std::make_shared<Slots>()) {}

// Not first come, first served: a thread that releases a slot and asks again at once gets it
// without sleeping, which keeps a busy pool from turning every command into a context switch.
core::Error Pool::AcquireSlot(const core::Context& ctx) {
  Slots& slots = *slots_;
  {
    core::MutexLock lock(slots.mu);
    if (slots.used < options_.max_open) {
      ++slots.used;
      return {};
    }
  }
  if (core::Error err = ctx.Err()) return err;
  // The callback holds the slots, not the pool: it may outlive this call by a moment.
  std::function<bool()> stop = core::AfterFunc(ctx, [shared = slots_] {
    core::MutexLock lock(shared->mu);
    shared->cv.SignalAll();
  });
  core::Error err;
  {
    core::MutexLock lock(slots.mu);
    while (slots.used >= options_.max_open && !ctx.Done()) slots.cv.Wait(slots.mu);
    if (slots.used < options_.max_open) {
      ++slots.used;
    } else {
      err = ctx.Err();
    }
  }
  stop();
  return err;
}

void Pool::ReleaseSlot() {
  Slots& slots = *slots_;
  {
    core::MutexLock lock(slots.mu);
    --slots.used;
  }
  slots.cv.Signal();
}

Pool::~Pool() { Close(); }

std::unique_ptr<Conn> Pool::TakeIdle() {
  core::MutexLock lock(mu_);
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
  core::MutexLock lock(mu_);
  if (closed_ || idle_.size() >= options_.max_idle) return;
  idle_.push_back(std::move(conn));
}

core::Result<Reply> Pool::Do(const core::Context& ctx, std::span<const std::string_view> args) {
  {
    core::MutexLock lock(mu_);
    if (closed_) return ErrClosed();
  }
  if (core::Error err = AcquireSlot(ctx)) return err;
  struct SlotRelease {
    Pool* pool;
    ~SlotRelease() { pool->ReleaseSlot(); }
  } release{this};

  std::unique_ptr<Conn> conn = TakeIdle();
  if (conn == nullptr) {
    core::Result<std::unique_ptr<Conn>> dialled = Conn::Dial(cfg_, ctx, options_.command_timeout);
    if (!dialled) return dialled.error();
    conn = std::move(dialled).value();
  }
  core::Result<Reply> reply = conn->Do(ctx, args);
  Return(std::move(conn));
  return reply;
}

core::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    core::MutexLock lock(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    idle.swap(idle_);
  }
  return {};
}

}  // namespace velmora::redis::detail
