#include "internal/pkg/track/repredict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "tests/support/flight_params.h"

namespace velmora::track {
namespace {

using namespace std::chrono_literals;

const core::TimePoint kCycle{std::chrono::seconds(1750593600)};  // 2025-06-22 12:00 UTC
constexpr double kRad = std::numbers::pi / 180;
constexpr double kR = 6371009;

// The forecast: 10 m/s from the west and 3 m/s from the south at every height, for 48 hours.
class Forecast final : public predict::WindField {
 public:
  core::TimePoint Cycle() const override { return kCycle; }
  core::Result<grib::Wind> At(double, double, double, core::TimePoint t) const override {
    if (t < kCycle || t > kCycle + 48h) return core::New("out of the cycle");
    return grib::Wind{10, 3};
  }
};

// The air as it really was: the forecast 8 m/s off to the east in a layer 5 km deep.
class Truth final : public predict::WindField {
 public:
  core::TimePoint Cycle() const override { return kCycle; }
  core::Result<grib::Wind> At(double lat, double lon, double alt,
                              core::TimePoint t) const override {
    core::Result<grib::Wind> w = forecast_.At(lat, lon, alt, t);
    if (w.ok() && alt >= 8000 && alt <= 13000) w->u += 8;
    return w;
  }

 private:
  Forecast forecast_;
};

double Metres(const predict::Point& a, const predict::Point& b) {
  const double s = std::pow(std::sin((b.latitude - a.latitude) * kRad / 2), 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) *
                       std::pow(std::sin((b.longitude - a.longitude) * kRad / 2), 2);
  return 2 * kR * std::asin(std::sqrt(s));
}

// The true flight's position at t, between its minute points.
Position At(const predict::Flight& f, core::TimePoint t) {
  std::vector<predict::Point> all;
  for (const predict::StageTrack& s : f.stages) {
    all.insert(all.end(), s.trajectory.begin(), s.trajectory.end());
  }
  auto after =
      std::lower_bound(all.begin(), all.end(), t,
                       [](const predict::Point& p, core::TimePoint x) { return p.time < x; });
  if (after == all.begin()) return {t, after->latitude, after->longitude, after->altitude};
  if (after == all.end()) --after;
  const predict::Point& b = *after;
  const predict::Point& a = *(after - 1);
  const double span = std::chrono::duration<double>(b.time - a.time).count();
  const double k = span > 0 ? std::chrono::duration<double>(t - a.time).count() / span : 0;
  return {t, a.latitude + k * (b.latitude - a.latitude),
          a.longitude + k * (b.longitude - a.longitude),
          a.altitude + k * (b.altitude - a.altitude)};
}

// What a tracker reports of the true flight until cut: positions every 1 to 30 s with ±5 m of
// horizontal and ±10 m of vertical noise, 2 % of them lost and a few spikes of 2 km.
std::vector<Position> Reported(const predict::Flight& truth, core::TimePoint cut, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> interval(1, 30);
  std::normal_distribution<double> horizontal(0, 5), vertical(0, 10);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Position> out;
  const core::TimePoint launch = truth.stages.front().trajectory.front().time;
  for (core::TimePoint t = launch; t <= cut; t += std::chrono::seconds(interval(rng))) {
    Position p = At(truth, t);
    p.latitude += horizontal(rng) / kR / kRad;
    p.longitude += horizontal(rng) / (kR * std::cos(p.latitude * kRad)) / kRad;
    p.altitude += vertical(rng);
    const double roll = u(rng);
    if (roll < 0.02) continue;
    if (roll > 0.995) p.longitude += 2000 / (kR * std::cos(p.latitude * kRad)) / kRad;
    out.push_back(p);
  }
  return out;
}

// A flight through the true air, re-predicted through the forecast at three moments of its track:
// the winds the track met correct the forecast where it was wrong, so the corrected landing is far
// closer to the true one than the forecast alone puts it.
TEST(RepredictTest, TheTracksWindsBringTheLandingCloseToTheTrueOne) {
  const Truth truth;
  const Forecast forecast;
  const core::TimePoint launch = kCycle + 2h;
  auto planned = predict::ParseRequest(
      rest::OptPredictionParameters(support::StandardFlightParams(core::UTC(launch))), {});
  ASSERT_TRUE(planned.ok());
  core::Result<predict::Flight> flown = predict::Predict(*planned, truth);
  ASSERT_TRUE(flown.ok()) << flown.error().Text();
  const predict::Point& landed = flown->stages.back().trajectory.back();
  const predict::Point& burst = flown->stages.front().trajectory.back();
  // Where the fall passes 11 km, in the middle of the wrong layer.
  core::TimePoint mid_descent{};
  for (const predict::Point& p : flown->stages.back().trajectory) {
    if (p.altitude <= 11000) {
      mid_descent = p.time;
      break;
    }
  }
  struct Case {
    const char* name;
    core::TimePoint cut;
    Phase phase;
    double within;  // metres from the true landing, when set
  };
  const Case cases[] = {
      {"mid-ascent, past the layer", launch + 50min, Phase::kAscent, 0},
      {"just after the burst", burst.time + 2min, Phase::kDescent, 0},
      {"mid-descent, in the layer", mid_descent, Phase::kDescent, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackRequest request;
    request.track = Reported(*flown, c.cut, 17);
    request.plan.burst_altitude = 30000;
    request.plan.descent_rate = 5;
    core::Result<Reprediction> r = Repredict(request, forecast, {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->phase.phase, c.phase);
    EXPECT_FALSE(r->corrections.empty());
    ASSERT_TRUE(r->uncorrected.has_value());
    const double corrected = Metres(r->flight.stages.back().trajectory.back(), landed);
    const double uncorrected = Metres(r->uncorrected->stages.back().trajectory.back(), landed);
    EXPECT_LT(corrected, uncorrected / 3) << corrected << " m against " << uncorrected << " m";
    if (c.within > 0) {
      EXPECT_LT(corrected, c.within);
    }
    if (c.phase == Phase::kDescent) {
      ASSERT_TRUE(r->phase.burst.has_value());
      // The highest position reported: up to 30 s of climb before the burst.
      EXPECT_NEAR(r->phase.burst->altitude, 30000, 200);
      EXPECT_EQ(r->request.first_stage, rest::FlightStage::kDescent);
    } else {
      EXPECT_TRUE(r->ascent.fitted);
      EXPECT_NEAR(r->ascent.rate, 5, 0.1);
    }
    // Without the corrections the flight is the forecast's.
    request.plan.correct_winds = false;
    core::Result<Reprediction> off = Repredict(request, forecast, {});
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off->corrections.empty());
    EXPECT_NEAR(Metres(off->flight.stages.back().trajectory.back(),
                       r->uncorrected->stages.back().trajectory.back()),
                0, 1e-3);
  }
}

// The plan gives way to the track: a balloon above its planned burst altitude bursts now, and a
// track outside the forecast's hours is refused.
TEST(RepredictTest, TheTrackWinsOverThePlan) {
  const Forecast forecast;
  TrackRequest request;
  for (int i = 0; i <= 20; ++i) {
    request.track.push_back({kCycle + 3h + std::chrono::seconds(10 * i), 52, 0, 31000.0 + 50 * i});
  }
  request.plan.burst_altitude = 30000;
  request.plan.descent_rate = 5;
  core::Result<Reprediction> r = Repredict(request, forecast, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_NE(r->notes[0].find("burst_altitude"), std::string::npos);
  EXPECT_EQ(r->flight.stages.front().trajectory.front().altitude, 32000);

  for (Position& p : request.track) p.time -= 72h;
  core::Result<Reprediction> outside = Repredict(request, forecast, {});
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().Text().find("invalid parameter"), std::string::npos);
}

}  // namespace
}  // namespace velmora::track
