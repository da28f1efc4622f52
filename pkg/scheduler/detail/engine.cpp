/*
 * Runs tasks on threads of their own, by a plan that one loop thread keeps. Loop sleeps until the
 * earliest next start, then hands each due run to FireLocked, which either starts a worker thread
 * for it or adds it to a count that the busy worker takes up in Work. Entries, workers and
 * running_ share mu_, and cv_ wakes both Loop and a waiting Stop. The tasks' callbacks run without
 * mu_ held.
 */
#include "pkg/scheduler/detail/engine.h"

#include <algorithm>
#include <system_error>

namespace velmora::scheduler::detail {

struct Engine::Entry {
  Task task;
  bool planned = false;  // false until the first run of the current running period is planned
  Steady::time_point next{};
  int64_t due = 0;      // runs that came due, in total
  int64_t waiting = 0;  // single-instance: due runs waiting for the one in progress
  int64_t active = 0;   // runs in progress

  // Counts runs that came due, not runs that ended, so Loop can drop the entry while a worker
  // still holds it and works off its waiting runs.
  bool Exhausted() const { return task.count > 0 && due >= task.count; }
};

Engine::~Engine() { Stop(); }

core::Error Engine::Add(Task task) {
  if (!task.run) return core::New("scheduler: task has no run function");
  if (task.interval <= core::Duration::zero()) {
    return core::New("scheduler: interval must be positive");
  }
  auto e = std::make_shared<Entry>();
  e->task = std::move(task);
  core::MutexLock lock(mu_);
  entries_.push_back(std::move(e));
  cv_.SignalAll();
  return {};
}

void Engine::Start() {
  core::MutexLock lifecycle(lifecycle_mu_);
  {
    core::MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    for (const auto& e : entries_) e->planned = false;
  }
  loop_ = std::thread([this] { Loop(); });
}

void Engine::Stop() {
  core::MutexLock lifecycle(lifecycle_mu_);
  {
    core::MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
    for (const auto& e : entries_) e->waiting = 0;
  }
  cv_.SignalAll();
  // Joined without mu_, which Loop needs to leave its wait. Once Loop has ended no worker can be
  // added, so the wait below is for a fixed set.
  loop_.join();
  std::list<Worker> workers;
  {
    core::MutexLock lock(mu_);
    while (!std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; })) {
      cv_.Wait(mu_);
    }
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

bool Engine::IsRunning() const {
  core::MutexLock lock(mu_);
  return running_;
}

void Engine::Loop() {
  mu_.lock();
  while (running_) {
    const Steady::time_point now = Steady::now();
    Steady::time_point wake = Steady::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const std::shared_ptr<Entry>& e = *it;
      if (!e->planned) {
        e->planned = true;
        e->next = now;
      }
      // Every planned start that has passed counts as due, so a late wake-up (a loaded machine)
      // neither skips runs nor moves the plan.
      while (e->next <= now && !e->Exhausted()) {
        FireLocked(e);
        // Steps from the planned start, not from now: woken at 120 ms with next at 50 ms and an
        // interval of 50 ms, this fires twice and leaves next at 150 ms.
        e->next += std::chrono::duration_cast<Steady::duration>(e->task.interval);
      }
      if (e->Exhausted()) {
        it = entries_.erase(it);
        continue;
      }
      wake = std::min(wake, e->next);
      ++it;
    }

    std::list<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    if (!finished.empty()) {
      mu_.unlock();
      for (Worker& w : finished) w.thread.join();
      mu_.lock();
      // Entries and the time may have changed while mu_ was free, so plan again before sleeping.
      continue;
    }

    if (wake == Steady::time_point::max()) {
      cv_.Wait(mu_);
    } else {
      cv_.WaitUntil(mu_, wake);
    }
  }
  mu_.unlock();
}

void Engine::FireLocked(const std::shared_ptr<Entry>& e) {
  ++e->due;
  if (e->task.single_instance && e->active > 0) {
    ++e->waiting;
    return;
  }
  ++e->active;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  try {
    // Work touches self only under mu_, which is held here, so the thread is stored before done
    // can be set and the worker joined.
    self->thread = std::thread(&Engine::Work, this, e, self);
  } catch (const std::system_error&) {
    // No thread to be had: this run is lost, the plan goes on.
    --e->active;
    workers_.erase(self);
  }
}

void Engine::Work(std::shared_ptr<Entry> e, std::list<Worker>::iterator self) {
  for (;;) {
    e->task.run();
    const std::optional<core::Duration> soon = e->task.sooner ? e->task.sooner() : std::nullopt;
    core::MutexLock lock(mu_);
    if (soon) {
      const Steady::time_point at =
          Steady::now() + std::chrono::duration_cast<Steady::duration>(*soon);
      if (at < e->next) {
        e->next = at;
        cv_.SignalAll();
      }
    }
    // The same thread takes the next waiting run and active stays at 1, so FireLocked keeps
    // queueing and the runs cannot overlap.
    if (running_ && e->waiting > 0) {
      --e->waiting;
      continue;
    }
    --e->active;
    self->done = true;
    cv_.SignalAll();
    return;
  }
}

}  // namespace velmora::scheduler::detail
