#pragma once
// An injectable wall clock. Every component that reads the time takes a Clock so that tests can
// set it instead of sleeping. Implementations are safe for concurrent use.

#include <atomic>
#include <chrono>

namespace velmora::core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The system's real-time clock. The returned object lives forever.
const Clock& SystemClock();

// A clock that stands still until told otherwise. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace velmora::core
