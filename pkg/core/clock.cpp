#include "pkg/core/clock.h"

namespace velmora::core {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();  // never destroyed: used by exiting threads
  return *clock;
}

}  // namespace velmora::core
