#include "internal/pkg/ensemble/ensemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "internal/pkg/spread/landing.h"
#include "internal/pkg/spread/regions.h"
#include "tests/support/flight_params.h"

namespace velmora::ensemble {
namespace {

using namespace std::chrono_literals;

const core::TimePoint kCycle{std::chrono::seconds(1750593600)};  // 2025-06-22 12:00 UTC

// The same wind everywhere, at every height and time of its cycle's 48 hours.
class UniformWind final : public predict::WindField {
 public:
  UniformWind(core::TimePoint cycle, double u, double v) : cycle_(cycle), u_(u), v_(v) {}
  core::TimePoint Cycle() const override { return cycle_; }
  core::Result<grib::Wind> At(double, double, double, core::TimePoint t) const override {
    if (t < cycle_ || t > cycle_ + Horizon()) return core::New("out of the cycle");
    return grib::Wind{u_, v_};
  }

 private:
  core::TimePoint cycle_;
  double u_, v_;
};

predict::Request Standard(core::TimePoint launch) {
  auto r = predict::ParseRequest(
      rest::OptPredictionParameters(support::StandardFlightParams(core::UTC(launch))), {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return *r;
}

std::vector<spread::LatLon> Landings(const EnsembleResult& r) {
  std::vector<spread::LatLon> out;
  for (const Member& m : r.members) {
    EXPECT_FALSE(m.error) << m.error.Text();
    if (m.landing) out.push_back({m.landing->latitude, m.landing->longitude});
  }
  return out;
}

class EnsembleTest : public ::testing::Test {
 protected:
  core::WorkPool pool_{2, 0};
  const UniformWind current_{kCycle, 10, 0};
  const UniformWind older_{kCycle - 6h, -10, 0};  // blows the other way
};

// With every spread 0 each member is the planned flight; drawn parameters vary with the spread
// and the seed, and the same seed draws the same members.
TEST_F(EnsembleTest, MembersAreThePlannedFlightWithoutSpreadAndReproducible) {
  const predict::Request base = Standard(kCycle + 3h);
  const Cycle cycles[] = {{kCycle, &current_}};
  EnsembleRequest still{.members = 20, .spreads = {0, 0, 0, 0}, .all_cycles = false, .seed = 7};
  auto flat = Fly(base, cycles, still, {}, pool_);
  ASSERT_TRUE(flat.ok()) << flat.error().Text();
  const predict::Point& planned = flat->central.stages.back().trajectory.back();
  for (const Member& m : flat->members) {
    ASSERT_TRUE(m.landing.has_value());
    EXPECT_EQ(m.landing->time, planned.time);
    EXPECT_LT(spread::DistanceMetres({m.landing->latitude, m.landing->longitude},
                                     {planned.latitude, planned.longitude}),
              1.0);
  }

  EnsembleRequest wide{.members = 300, .spreads = {}, .all_cycles = true, .seed = 7};
  auto a = Fly(base, cycles, wide, {}, pool_);
  auto b = Fly(base, cycles, wide, {}, pool_);
  ASSERT_TRUE(a.ok() && b.ok());
  for (size_t i = 0; i < a->members.size(); ++i) {
    EXPECT_EQ(a->members[i].request.ascent_rate, b->members[i].request.ascent_rate);
    EXPECT_EQ(a->members[i].landing->longitude, b->members[i].landing->longitude);
  }
  // The draws have the spreads asked for, and stay in their ranges.
  double sum = 0, squares = 0;
  for (const Member& m : a->members) {
    const double x = m.request.ascent_rate / 5 - 1;
    sum += x;
    squares += x * x;
    EXPECT_GT(m.request.burst_altitude, base.launch_altitude);
    EXPECT_GT(m.request.descent_rate, 0);
  }
  const double n = static_cast<double>(a->members.size());
  EXPECT_NEAR(sum / n, 0, 0.02);
  EXPECT_NEAR(std::sqrt(squares / n), 0.10, 0.02);

  // A larger spread spreads the landings further.
  const std::vector<spread::LatLon> narrow_landings = Landings(*a);
  EnsembleRequest wider = wide;
  wider.spreads = {0.2, 0.2, 0.14, 0.04};
  auto c = Fly(base, cycles, wider, {}, pool_);
  ASSERT_TRUE(c.ok());
  const std::vector<spread::LatLon> wide_landings = Landings(*c);
  const double ps[] = {50, 90};
  const auto near =
      spread::DistancePercentiles(narrow_landings, spread::MedianLanding(narrow_landings), ps);
  const auto far =
      spread::DistancePercentiles(wide_landings, spread::MedianLanding(wide_landings), ps);
  EXPECT_GT(far[0], 1.5 * near[0]);
  EXPECT_GT(far[1], 1.5 * near[1]);

  // Regions hold the share of the landings they say.
  const double probabilities[] = {0.5, 0.9};
  auto regions = spread::HighestDensityRegions(narrow_landings, probabilities);
  ASSERT_TRUE(regions.ok()) << regions.error().Text();
  for (const spread::Region& r : *regions) {
    const auto inside = std::count_if(narrow_landings.begin(), narrow_landings.end(),
                                      [&](spread::LatLon p) { return spread::Contains(r, p); });
    EXPECT_NEAR(static_cast<double>(inside) / n, r.probability, 0.05);
  }
}

// Two cycles whose winds disagree give two clusters of landings, covered by regions of their
// own; "current" flies the current cycle alone, and a cycle that cannot carry the flight is left
// out.
TEST_F(EnsembleTest, OlderCyclesMakeClustersOfTheirOwn) {
  const predict::Request base = Standard(kCycle + 3h);
  const UniformWind stale{kCycle - 60h, 0, 10};  // its forecast ends before the launch
  const Cycle cycles[] = {{kCycle, &current_}, {kCycle - 6h, &older_}, {kCycle - 60h, &stale}};
  EnsembleRequest all{.members = 200, .spreads = {}, .all_cycles = true, .seed = 3};
  auto both = Fly(base, cycles, all, {}, pool_);
  ASSERT_TRUE(both.ok()) << both.error().Text();
  EXPECT_EQ(both->cycles_used, (std::vector<size_t>{0, 1}));
  size_t east = 0, west = 0;
  for (const Member& m : both->members) {
    ASSERT_TRUE(m.landing.has_value()) << m.error.Text();
    (m.landing->longitude > 0.1 ? east : west) += 1;
    EXPECT_EQ(m.landing->longitude > 0.1, m.cycle == 0);
  }
  EXPECT_EQ(east, 100u);
  EXPECT_EQ(west, 100u);
  const std::vector<spread::LatLon> landings = Landings(*both);
  const double probabilities[] = {0.9};
  auto regions = spread::HighestDensityRegions(landings, probabilities);
  ASSERT_TRUE(regions.ok());
  EXPECT_EQ((*regions)[0].polygons.size(), 2u);
  EXPECT_FALSE(spread::Contains((*regions)[0], {52.2, 0.1}));  // between the clusters

  EnsembleRequest current = all;
  current.all_cycles = false;
  auto one = Fly(base, cycles, current, {}, pool_);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->cycles_used, (std::vector<size_t>{0}));
}

TEST_F(EnsembleTest, WorkBeyondTheBoundIsRefused) {
  const predict::Request base = Standard(kCycle + 3h);
  const Cycle cycles[] = {{kCycle, &current_}};
  // About 150 minutes a flight: 2000 members stay within the bound, a float of 40 hours not.
  const EnsembleRequest most{.members = kMaxMembers, .spreads = {}, .all_cycles = true, .seed = 0};
  EXPECT_TRUE(Fly(base, cycles, most, {}, pool_).ok());
  predict::Request floating = base;
  floating.profile = predict::Profile::kFloat;
  floating.float_altitude = 20000;
  floating.stop_time = base.launch_time + 40h;
  auto refused = Fly(floating, cycles, most, {}, pool_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("invalid parameter"), std::string::npos);
}

// Each launch of a window is the planned flight launched then; a launch whose flight leaves the
// cycle says why, and the window fails only when none can be flown.
TEST_F(EnsembleTest, WindowLaunchesAreSinglePredictions) {
  const predict::Request base = Standard(kCycle + 2h);
  const Cycle cycle{kCycle, &current_};
  auto window = FlyWindow(base, cycle, kCycle + 48h, 4h, {}, pool_);
  ASSERT_TRUE(window.ok()) << window.error().Text();
  ASSERT_EQ(window->size(), 12u);  // 2 h, 6 h, ..., 46 h
  for (size_t k = 0; k < window->size(); ++k) {
    const Launch& l = (*window)[k];
    EXPECT_EQ(l.time, base.launch_time + static_cast<int64_t>(k) * 4h);
    predict::Request single = base;
    single.launch_time = l.time;
    auto f = predict::Predict(single, current_);
    if (!f.ok()) {
      EXPECT_TRUE(l.error) << k;
      continue;
    }
    ASSERT_FALSE(l.error) << l.error.Text();
    EXPECT_EQ(l.landing->time, f->stages.back().trajectory.back().time);
    EXPECT_EQ(l.landing->longitude, f->stages.back().trajectory.back().longitude);
  }
  EXPECT_TRUE(window->back().error);  // 46 h + a flight of 2.5 h leaves the 48 hours

  auto none = FlyWindow(Standard(kCycle + 47h), cycle, kCycle + 60h, 1h, {}, pool_);
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace velmora::ensemble
