#pragma once
// Context: deadlines, cancellation with a cause and request-scoped values, handed from a request
// or the service's shutdown down to every wait made on its behalf.
//
// A Context is a cheap handle; copies share state. All operations are safe for concurrent use
// from any thread. A context is done when it was cancelled, its deadline passed, or its parent is
// done. Deadlines are kept on the steady clock internally, so a change of the wall clock neither
// fires nor delays them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace velmora::core {

// Err() of a cancelled context: "context canceled".
const Error& ErrCanceled();
// Err() of a context whose deadline passed: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

namespace detail {
class ContextState;
}

class Context {
 public:
  // Background(): never done, no deadline, no values.
  Context();

  // The deadline, when the context or one of its ancestors has one.
  std::optional<TimePoint> Deadline() const;
  // True once the context is done.
  bool Done() const;
  // Empty while not done; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // The cause given to the cancellation (WithCancelCause), else Err().
  Error Cause() const;

  // Blocks until the context is done. Returns at once when it is done already.
  void Wait() const;
  // Blocks until the context is done or timeout has passed; true when done.
  bool WaitFor(Duration timeout) const;

  // The value stored under key by WithValue in this context or an ancestor, or nullptr.
  // The caller must know the stored type; keys are addresses private to the storing package.
  template <class T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(RawValue(key));
  }

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

 private:
  // Value's lookup without the type, which only Value knows.
  std::shared_ptr<const void> RawValue(const void* key) const;

  std::shared_ptr<detail::ContextState> state_;
};

Context Background();

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

// A child that is done when cancel is called or parent is done. Calling cancel more than once is
// harmless; call it when the work ends to release the child's registration with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the cause (ErrCanceled() when empty) is what Cause() reports.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that is also done at deadline (or the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
// WithDeadline(parent, now + timeout), with now from clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           const Clock& clock = SystemClock());
// A child that carries value under key.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Calls f once, on the thread that makes ctx done (or at once on this thread when it is done
// already). f must be short and must not block: it runs while the canceller waits. Returns a
// function that unregisters f and reports whether it did so before f ran.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

}  // namespace velmora::core
