#pragma once
// Engine: the timer loop under the Scheduler. It runs callbacks at fixed intervals on threads of
// its own.
//
// Timing, which the service relies on:
// - A task added before Start() runs first the moment Start() is called; one added while the
//   engine runs, at once. Later runs are planned at the first run's start plus whole multiples of
//   the interval, however long each run takes.
// - Single-instance: at most one run of the task is in progress; runs that come due meanwhile
//   wait and start one after another, in order, as soon as the previous one has ended.
//   Otherwise every run starts at its planned time, overlapping earlier ones.
// - A count above 0 limits the task to that many runs; then it is removed.
//
// Plans are kept on the steady clock, so a change of the wall clock neither fires nor delays a
// run.
//
// All methods are safe for concurrent use. Stop() must not be called from inside a run: it waits
// for the runs in progress.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"

namespace velmora::scheduler::detail {

struct Task {
  std::function<void()> run;  // one run; must not throw
  // Asked after each run, when set: a duration brings the next start forward to that long after
  // the run, when the plan's next start comes later. Must not throw.
  std::function<std::optional<core::Duration>()> sooner;
  core::Duration interval{};  // must be positive
  bool single_instance = true;
  int64_t count = 0;  // 0 or less: no limit
};

class Engine {
 public:
  Engine() = default;
  // Stops the engine, waiting for runs in progress.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers task. Fails, registering nothing, when its interval is not positive or it has no
  // run function.
  core::Error Add(Task task) EXCLUDES(mu_);

  // Starts the timer loop when it is not running; tasks not yet run, or run before a Stop(), get
  // their first run at once.
  void Start() EXCLUDES(lifecycle_mu_, mu_);
  // When running: cancels every plan, drops runs that are due but not started, and returns once
  // every run in progress has ended. No run starts after Stop() has begun.
  void Stop() EXCLUDES(lifecycle_mu_, mu_);
  bool IsRunning() const EXCLUDES(mu_);

 private:
  using Steady = std::chrono::steady_clock;
  struct Entry;
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void Loop() EXCLUDES(mu_);
  // Starts or queues one due run of e.
  void FireLocked(const std::shared_ptr<Entry>& e) REQUIRES(mu_);
  void Work(std::shared_ptr<Entry> e, std::list<Worker>::iterator self) EXCLUDES(mu_);

  core::Mutex lifecycle_mu_;  // serialises Start() and Stop()
  std::thread loop_ GUARDED_BY(lifecycle_mu_);
  // Guards the engine's state and every Entry's counters and plan.
  mutable core::Mutex mu_;
  core::CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace velmora::scheduler::detail
