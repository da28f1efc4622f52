#include "internal/pkg/grib/fetch/request_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::grib::fetch {
namespace {

using namespace std::chrono_literals;

TEST(RequestLimiterTest, AtMostTheLimitInAnyWindow) {
  core::FakeClock clock(core::TimePoint(std::chrono::hours(1000)));
  std::vector<core::Duration> waits;
  RequestLimiter limiter(3, 60s, clock, [&](const core::Context&, core::Duration d) {
    waits.push_back(d);
    clock.Advance(d);
    return false;
  });
  std::vector<core::TimePoint> grants;
  for (int i = 0; i < 8; ++i) {
    if (i == 1) clock.Advance(10s);  // the window runs from each grant, not in fixed minutes
    ASSERT_FALSE(limiter.Acquire(core::Background()));
    grants.push_back(clock.Now());
  }
  const core::TimePoint t0(std::chrono::hours(1000));
  EXPECT_EQ(grants, (std::vector<core::TimePoint>{t0, t0 + 10s, t0 + 10s, t0 + 60s, t0 + 70s,
                                                  t0 + 70s, t0 + 120s, t0 + 130s}));
  EXPECT_EQ(waits, (std::vector<core::Duration>{50s, 10s, 50s, 10s}));
  EXPECT_EQ(limiter.Granted(), 8);
}

TEST(RequestLimiterTest, AWaitThatTheContextEndsGrantsNothing) {
  core::FakeClock clock;
  RequestLimiter limiter(1, 60s, clock,
                         [](const core::Context& ctx, core::Duration) { return ctx.Done(); });
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  // Room in the window: granted, whatever the context says (the request reports it).
  EXPECT_FALSE(limiter.Acquire(ctx));
  EXPECT_EQ(limiter.Acquire(ctx), core::ErrCanceled());
  EXPECT_EQ(limiter.Granted(), 1);
}

TEST(RequestLimiterTest, WaitsOnTheRealClockByDefault) {
  RequestLimiter limiter(2, 50ms);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(limiter.Acquire(core::Background()));
  // The third had to wait for the first to leave the window; how long is not the point.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(limiter.Granted(), 3);
}

}  // namespace
}  // namespace velmora::grib::fetch
