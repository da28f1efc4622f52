#include "pkg/core/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"

namespace velmora::core {

const Error& ErrCanceled() {
  static const Error* err = new Error(New("context canceled"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error(New("context deadline exceeded"));
  return *err;
}

namespace detail {

// The shared state behind a Context. A state is "cancellable" when it owns done-ness (WithCancel,
// WithDeadline); value contexts and Background delegate to `source`, the nearest cancellable
// ancestor (nullptr for a chain that can never be done).
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState() = default;

  // Inherited from the parent.
  std::shared_ptr<ContextState> parent;
  ContextState* source = nullptr;  // points into this or an ancestor kept alive by `parent`
  std::optional<TimePoint> deadline;

  // Values (WithValue).
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // Cancellation, only used when source == this.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Error cause GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Our registration with the parent's source, removed when we are cancelled first.
  ContextState* registered_with GUARDED_BY(mu) = nullptr;
  uint64_t registration GUARDED_BY(mu) = 0;

  void Cancel(const Error& e, const Error& c) EXCLUDES(mu) {
    std::map<uint64_t, std::function<void()>> run;
    ContextState* parent_source = nullptr;
    uint64_t reg = 0;
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      run.swap(callbacks);
      parent_source = registered_with;
      reg = registration;
      registered_with = nullptr;
      cv.SignalAll();
    }
    if (parent_source != nullptr) parent_source->Unregister(reg);
    for (auto& [id, f] : run) f();
  }

  // Registers f; returns 0 when the state is done already (f was not stored).
  uint64_t Register(std::function<void()> f) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (done) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(f));
    return id;
  }

  bool Unregister(uint64_t id) EXCLUDES(mu) {
    MutexLock lock(mu);
    return callbacks.erase(id) > 0;
  }

  // The cancellation's error and cause, read together.
  std::pair<Error, Error> Reason() EXCLUDES(mu) {
    MutexLock lock(mu);
    return {err, cause};
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

// One thread fires every deadline of the process. Entries hold weak references, so a context
// that was cancelled and dropped costs nothing more.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives with the process
    return *timer;
  }

  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> state)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.push(Entry{when, std::move(state)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.Signal();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() EXCLUDES(mu_) {
    mu_.lock();
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = queue_.top().state;
      queue_.pop();
      mu_.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded(), {});
      mu_.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<ContextState> Derive(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state();
  if (state->parent) {
    state->source = state->parent->source;
    state->deadline = state->parent->deadline;
  }
  return state;
}

// Makes state cancellable and ties it to its parent's done-ness.
void MakeCancellable(const std::shared_ptr<ContextState>& state) {
  ContextState* parent_source = state->source;
  state->source = state.get();
  if (parent_source == nullptr) return;
  std::weak_ptr<ContextState> weak = state;
  uint64_t id = parent_source->Register([weak, parent_source] {
    if (auto child = weak.lock()) {
      auto [err, cause] = parent_source->Reason();
      child->Cancel(err, cause);
    }
  });
  if (id == 0) {
    auto [err, cause] = parent_source->Reason();
    state->Cancel(err, cause);
    return;
  }
  MutexLock lock(state->mu);
  state->registered_with = parent_source;
  state->registration = id;
}

}  // namespace

Context::Context() = default;

Context Background() { return Context(); }

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::Done() const {
  if (!state_ || state_->source == nullptr) return false;
  ContextState* s = state_->source;
  MutexLock lock(s->mu);
  return s->done;
}

Error Context::Err() const {
  if (!state_ || state_->source == nullptr) return {};
  ContextState* s = state_->source;
  MutexLock lock(s->mu);
  return s->err;
}

Error Context::Cause() const {
  if (!state_ || state_->source == nullptr) return {};
  ContextState* s = state_->source;
  MutexLock lock(s->mu);
  return s->cause;
}

void Context::Wait() const {
  if (!state_ || state_->source == nullptr) {
    // Never done: block for good, since nothing can ever cancel this context.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  ContextState* s = state_->source;
  MutexLock lock(s->mu);
  while (!s->done) s->cv.Wait(s->mu);
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_ || state_->source == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  ContextState* s = state_->source;
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(s->mu);
  while (!s->done) {
    if (!s->cv.WaitUntil(s->mu, until) && !s->done) return false;
  }
  return true;
}

std::shared_ptr<const void> Context::RawValue(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->value) return s->value;
  }
  return nullptr;
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = Derive(parent);
  MakeCancellable(state);
  CancelCauseFunc cancel = [state](const Error& cause) {
    state->Cancel(ErrCanceled(), cause ? cause : ErrCanceled());
  };
  return {Context(state), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Error()); }};
}

namespace {

std::pair<Context, CancelFunc> NewDeadlineContext(const Context& parent, TimePoint deadline,
                                                  std::chrono::steady_clock::time_point fire_at,
                                                  bool expired) {
  if (auto current = parent.Deadline(); current && *current <= deadline) {
    return WithCancel(parent);  // the parent's earlier deadline governs
  }
  auto state = Derive(parent);
  state->deadline = deadline;
  MakeCancellable(state);
  if (expired) {
    state->Cancel(ErrDeadlineExceeded(), {});
  } else {
    DeadlineTimer::Get().Add(fire_at, state);
  }
  return {Context(state), [state] { state->Cancel(ErrCanceled(), {}); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto remaining = deadline - SystemClock().Now();
  return NewDeadlineContext(
      parent, deadline,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining),
      remaining <= Duration::zero());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           const Clock& clock) {
  // The timer runs on the steady clock from now; the reported deadline is on the given clock.
  return NewDeadlineContext(
      parent, clock.Now() + timeout,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
      timeout <= Duration::zero());
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto state = Derive(parent);
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  if (!ctx.state() || ctx.state()->source == nullptr) return [] { return true; };
  ContextState* source = ctx.state()->source;
  uint64_t id = source->Register(f);
  if (id == 0) {
    f();
    return [] { return false; };
  }
  // Keep the state alive for the stop function.
  return [keep = ctx.state(), source, id] { return source->Unregister(id); };
}

}  // namespace velmora::core
