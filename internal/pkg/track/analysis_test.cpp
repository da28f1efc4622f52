/*
 * Checks the track analysis against flights whose true rates, burst time and drift are known. An
 * altitude profile goes through Synthetic, which samples it at irregular times with seeded noise,
 * then through Clean and DetectPhase; the phase found is handed, with the same kept positions, to
 * the ascent and descent fits. ObservedVelocities works from the kept positions alone, and the
 * robust helpers are tested on bare numbers. Times count in seconds from kStart, so a result's
 * time converts back to profile time and can be compared with the formula behind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/track/robust.h"
#include "internal/pkg/track/track.h"

namespace velmora::track {
namespace {

const core::TimePoint kStart = core::TimePoint(std::chrono::seconds(1'750'000'000));
constexpr double kRad = std::numbers::pi / 180;

// Rounds to the nearest nanosecond instead of cutting off, so that a product just under a whole
// number cannot lose one: 2.5 s becomes exactly 2,500,000,000 ns, and the equality tests on
// SecondsBetween hold.
core::TimePoint At(double seconds) {
  return kStart + core::Duration(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// A plain function of height, to pass as the density argument of FitDescentRate. Fall uses it too,
// so the fit inverts the very law that made the descent.
double Density(double h) { return atmosphere::DensityAtAltitude(h); }

// Heights of a parachute descent from h0 at sea-level rate r under the standard atmosphere, by
// RK4 in steps of 0.25 s; faster by fast_factor for the first fast_seconds (tangled remains).
class Fall {
 public:
  // Stores one height per step, the start included: 120 s gives 481 heights. The duration must be
  // positive, because At needs two heights to interpolate between.
  Fall(double h0, double r, double seconds, double fast_factor = 1, double fast_seconds = 0) {
    auto rate = [&](double t, double h) {
      const double factor = t < fast_seconds ? fast_factor : 1;
      // Drag balances weight, so speed grows as the inverse root of density: a quarter of the
      // sea-level density doubles it. An RK4 stage can probe below the ground before the height is
      // clamped; the floor of -400 m bounds the height at which density is asked for.
      return -factor * r * std::sqrt(atmosphere::kSeaLevelDensity / Density(std::max(h, -400.0)));
    };
    double h = h0;
    heights_.push_back(h);
    for (double t = 0; t < seconds; t += kStep) {
      const double k1 = rate(t, h), k2 = rate(t + kStep / 2, h + kStep / 2 * k1);
      const double k3 = rate(t + kStep / 2, h + kStep / 2 * k2),
                   k4 = rate(t + kStep, h + kStep * k3);
      // The clamp at 0 is the landing: each later step would go below the ground and is brought
      // back to 0, so the height stays there.
      h = std::max(0.0, h + kStep / 6 * (k1 + 2 * k2 + 2 * k3 + k4));
      heights_.push_back(h);
    }
  }
  // Interpolates linearly between stored heights. Times before the start or past the end give the
  // first or last height, so a profile may run longer than the simulated fall.
  double At(double t) const {
    const double cell = std::clamp(t / kStep, 0.0, static_cast<double>(heights_.size() - 1));
    // Stops one cell short so that k + 1 stays in range. With 481 heights, t = 120 s gives cell
    // 480 and k 479; the fraction is then 1 and the result the last height.
    const size_t k = std::min(static_cast<size_t>(cell), heights_.size() - 2);
    return heights_[k] + (cell - static_cast<double>(k)) * (heights_[k + 1] - heights_[k]);
  }

 private:
  static constexpr double kStep = 0.25;
  std::vector<double> heights_;
};

// Deterministic noise: std::mt19937 with our own uniform and Box–Muller, so that every standard
// library draws the same numbers.
class Noise {
 public:
  explicit Noise(uint32_t seed) : gen_(seed) {}
  // The generator yields 32 bits and the divisor is 2^32. The added half keeps the result strictly
  // between 0 and 1, so the logarithm in Gauss stays finite.
  double Uniform() { return (static_cast<double>(gen_()) + 0.5) / 4294967296.0; }
  double Uniform(double a, double b) { return a + (b - a) * Uniform(); }
  double Gauss(double sigma) {
    // Two declarators in one declaration are evaluated left to right, so the draws reach u1 and u2
    // in a fixed order. Two numbers are used up even when sigma is 0, so changing a sigma does not
    // shift the later draws.
    const double u1 = Uniform(), u2 = Uniform();
    return sigma * std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
  }

 private:
  std::mt19937 gen_;
};

// Designated initialisers leave the other members at these defaults: {.drop = 0} still samples
// every 1 to 30 s with noise. Equal minimum and maximum give a fixed interval.
struct Sampling {
  double min_interval = 1, max_interval = 30;  // s, drawn uniformly
  double drop = 0.02;                          // the share of positions lost
  double horizontal_sigma = 5, vertical_sigma = 10;
  uint32_t seed = 1;
};

// A track over [0, seconds] at the heights of altitude(t), drifting 10 m/s east and 3 m/s north
// from 50°N 10°E (lon0 to change the longitude).
std::vector<Position> Synthetic(const std::function<double(double)>& altitude, double seconds,
                                const Sampling& s = {}, double lon0 = 10) {
  constexpr double kLat0 = 50, kEast = 10, kNorth = 3;
  Noise noise(s.seed);
  std::vector<Position> track;
  // The track starts at 0 unless that position is dropped, and its last position can fall short of
  // the end by up to one interval or more when the final ones are dropped.
  for (double t = 0; t <= seconds; t += noise.Uniform(s.min_interval, s.max_interval)) {
    // The loop's increment still runs, so a lost position leaves a longer gap and does not pull
    // the later ones forward.
    if (noise.Uniform() < s.drop) continue;
    const double north = kNorth * t + noise.Gauss(s.horizontal_sigma);
    const double east = kEast * t + noise.Gauss(s.horizontal_sigma);
    const double lat = kLat0 + north / kEarthRadius / kRad;
    // The cosine is taken at 50°N for the whole track, so equal metres give equal degrees. The
    // longitude is not wrapped: a track started near 180° runs past it.
    const double lon = lon0 + east / (kEarthRadius * std::cos(kLat0 * kRad)) / kRad;
    track.push_back({At(t), lat, lon, altitude(t) + noise.Gauss(s.vertical_sigma)});
  }
  return track;
}

// Profiles: climbing at 5 m/s from 100 m, to a float or a burst.
double Climb(double t) { return 100 + 5 * t; }
// The climb from 100 m at 5 m/s takes (top - 100) / 5 seconds: 3980 s to a float at 20,000 m.
std::function<double(double)> ClimbTo(double top) {
  return [top](double t) { return std::min(Climb(t), top); };
}
// The returned function holds a reference to fall, which must outlive it. The top must equal the
// height at which fall starts, or the profile jumps at the burst; for 30,000 m that is at 5980 s.
std::function<double(double)> BurstAt(double top, const Fall& fall) {
  const double burst = (top - 100) / 5;
  return [burst, &fall](double t) { return t < burst ? Climb(t) : fall.At(t - burst); };
}

// A failed Clean is recorded without stopping the test and yields an empty track, so callers that
// need positions have to check for them.
std::vector<Position> Kept(std::vector<Position> track) {
  core::Result<Cleaned> c = Clean(std::move(track));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? c->kept : std::vector<Position>{};
}

// Joins both texts so that one comparison covers them. An error of another kind gets a prefix that
// no expected text has, and so fails with its own wording shown.
std::string Details(const core::Error& err) {
  const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
  return code == nullptr ? "not a record: " + err.Text() : code->Message + " | " + code->Details;
}

// With 3 of 20 points wild, 17 · 16 / 2 = 136 of the 190 pairs join two good points. That is over
// half, so the median of the pair slopes stays at 2.
TEST(RobustTest, TheilSenIgnoresAMinorityOfWildPoints) {
  std::vector<double> x, y;
  for (int i = 0; i < 20; ++i) {
    x.push_back(i);
    y.push_back(3 + 2.0 * i);
  }
  EXPECT_EQ(TheilSenSlope(x, y), 2);
  y[3] = 1e6;
  y[11] = -1e6;
  y[17] = 40;
  EXPECT_NEAR(*TheilSenSlope(x, y), 2, 1e-12);
  // A single point makes no pair, and two points at the same x make one without a finite slope:
  // both must give no value instead of a division by zero.
  EXPECT_EQ(TheilSenSlope(std::vector<double>{1}, std::vector<double>{1}), std::nullopt);
  EXPECT_EQ(TheilSenSlope(std::vector<double>{1, 1}, std::vector<double>{1, 2}), std::nullopt);
  // More points than are compared: thinned evenly, the line still found.
  std::vector<double> big_x, big_y;
  for (int i = 0; i < 5000; ++i) {
    big_x.push_back(i * 0.5);
    big_y.push_back(-1.5 * i * 0.5 + (i % 7 == 0 ? 1e5 : 0));
  }
  // One point in seven is raised, so about 73% of all pairs, (6/7)², join two points on the line,
  // enough for the median even after even thinning.
  EXPECT_NEAR(*TheilSenSlope(big_x, big_y), -1.5, 1e-12);
  EXPECT_EQ(ThinnedIndices(10, 4), (std::vector<size_t>{0, 3, 6, 9}));
}

TEST(RobustTest, SecondsBetweenTheFarthestInstants) {
  const core::TimePoint lo = core::TimePoint::min(), hi = core::TimePoint::max();
  // The span is about 2^64 ns, twice what a signed 64-bit count holds, so subtracting the instants
  // as integers would overflow.
  EXPECT_NEAR(SecondsBetween(lo, hi), 1.8446744073709552e10, 1e-3);
  EXPECT_NEAR(SecondsBetween(hi, lo), -1.8446744073709552e10, 1e-3);
  EXPECT_EQ(SecondsBetween(At(1), At(2.5)), 1.5);
}

TEST(DetectPhaseTest, NoisyIrregularFlights) {
  const Fall fall30(30000, 6, 120, 1.3, 60);
  const Fall fall25(25000, 6, 1200);
  // 12,000 m at 6 m/s or faster takes at most 2000 s, so by the end of the 3600 s the payload has
  // lain on the ground for at least 1600 s.
  const Fall landing(12000, 6, 3600);
  const double burst30 = (30000 - 100) / 5.0, burst25 = (25000 - 100) / 5.0;
  const double level_at = (20000 - 100) / 5.0;
  Plan float_plan;
  float_plan.float_profile = true;

  // A slow climb whose second-to-last position jitters 45 m above the last.
  std::vector<Position> slow_peak = Synthetic([](double t) { return 100 + 1.5 * t; }, 3600);
  // The last position is now lower than the one before it, as it would be just after a burst. A
  // single raised position must not be taken for a peak.
  slow_peak[slow_peak.size() - 2].altitude = slow_peak.back().altitude + 45;
  // A climb that stalls for its last five minutes, one position 35 m above the others.
  std::vector<Position> stall_peak = Synthetic(ClimbTo(9100), 1800 + 300);
  // The climb reaches 9100 m at 1800 s and stays level for 300 s. With no float plan given, the
  // level stretch must still be found as a float in spite of the raised position.
  stall_peak[stall_peak.size() - 3].altitude = 9135;

  struct Case {
    const char* name;
    std::vector<Position> track;
    Plan plan;
    Phase phase;
    double rate;  // the vertical rate expected, within tolerance
    double tolerance;
    std::optional<double> burst_at;  // s
  };
  // Waiting on the ground counts as ascent, and lying there after a flight as descent with a
  // burst, so a rate near 0 alone does not settle the phase. For the fall from 30 km, air about 66
  // times thinner than at sea level turns 6 m/s into some 49, and the factor 1.3 into 64, slowing
  // as the air thickens; hence -70 within 40.
  const Case cases[] = {
      {"ascending", Synthetic(Climb, 2400), {}, Phase::kAscent, 5, 0.3, {}},
      {"still on the ground",
       Synthetic([](double) { return 100; }, 600),
       {},
       Phase::kAscent,
       0,
       0.5,
       {}},
      {"just launched after time on the ground",
       Synthetic([](double t) { return t < 600 ? 100 : Climb(t - 600); }, 660),
       {},
       Phase::kAscent,
       5,
       2.5,
       {}},
      {"floating", Synthetic(ClimbTo(20000), level_at + 1200), {}, Phase::kFloat, 0, 0.3, {}},
      {"floating, a float plan",
       Synthetic(ClimbTo(20000), level_at + 1200),
       float_plan,
       Phase::kFloat,
       0,
       0.3,
       {}},
      {"ascending, a float plan", Synthetic(Climb, 2400), float_plan, Phase::kAscent, 5, 0.3, {}},
      {"just burst: one minute of fall",
       Synthetic(BurstAt(30000, fall30), burst30 + 60),
       {},
       Phase::kDescent,
       -70,
       40,
       burst30},
      {"descending",
       Synthetic(BurstAt(25000, fall25), burst25 + 1200),
       {},
       Phase::kDescent,
       -10,
       5,
       burst25},
      {"landed",
       Synthetic(BurstAt(12000, landing), (12000 - 100) / 5.0 + 3600),
       {},
       Phase::kDescent,
       0,
       0.3,
       (12000 - 100) / 5.0},
      {"noisy peak on a slow climb", slow_peak, {}, Phase::kAscent, 1.5, 0.3, {}},
      {"noisy peak at a stall", stall_peak, {}, Phase::kFloat, 0, 0.3, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Position> kept = Kept(c.track);
    ASSERT_GE(kept.size(), 2u) << c.name;
    const PhaseFit fit = DetectPhase(kept, c.plan);
    // Compared by name so that a failure prints words.
    EXPECT_EQ(PhaseName(fit.phase), PhaseName(c.phase)) << c.name;
    EXPECT_NEAR(fit.vertical_rate, c.rate, c.tolerance) << c.name;
    EXPECT_EQ(fit.burst.has_value(), c.burst_at.has_value()) << c.name;
    // The check above does not stop the test, so both optionals must be tested again before they
    // are read.
    if (fit.burst && c.burst_at) {
      // A position within one interval (30 s) of the burst, up to 150 m below it, plus noise.
      EXPECT_NEAR(SecondsBetween(kStart, fit.burst->time), *c.burst_at, 30) << c.name;
      EXPECT_NEAR(fit.burst->altitude, Climb(*c.burst_at), 200) << c.name;
    }
  }
}

TEST(FitAscentRateTest, KnownRateFromEveryPhase) {
  const Fall fall(25000, 6, 1200);
  const double burst = (25000 - 100) / 5.0;
  struct Case {
    const char* name;
    std::vector<Position> track;
  };
  const Case cases[] = {
      {"ascending", Synthetic(Climb, 2400)},
      {"after time on the ground",
       Synthetic([](double t) { return t < 900 ? 100 : Climb(t - 900); }, 900 + 600)},
      {"floating", Synthetic(ClimbTo(20000), (20000 - 100) / 5.0 + 3600)},
      {"descending", Synthetic(BurstAt(25000, fall), burst + 1200)},
  };
  for (const Case& c : cases) {
    const std::vector<Position> kept = Kept(c.track);
    const PhaseFit phase = DetectPhase(kept, {});
    // The plan's 3.0 is far from the true 5, so a silent fallback would fail the rate check as
    // well as the fitted flag.
    const core::Result<RateFit> fit = FitAscentRate(kept, phase, 3.0, true);
    ASSERT_TRUE(fit.ok()) << c.name << ": " << Details(fit.error());
    EXPECT_TRUE(fit->fitted) << c.name;
    EXPECT_NEAR(fit->rate, 5, 0.1) << c.name;
  }
}

TEST(FitAscentRateTest, TooFewPositionsFallBackToThePlan) {
  // Four positions over ten minutes, then five over 40 s: neither enough to fit.
  const std::vector<std::vector<Position>> tracks = {
      Kept(Synthetic(Climb, 600, {.min_interval = 200, .max_interval = 200, .drop = 0})),
      Kept(Synthetic(Climb, 40, {.min_interval = 10, .max_interval = 10, .drop = 0}))};
  for (const std::vector<Position>& kept : tracks) {
    const PhaseFit phase = DetectPhase(kept, {});
    // Makes sure that the fallback below comes from too few positions, not from a phase detected
    // wrongly.
    ASSERT_EQ(phase.phase, Phase::kAscent);
    const core::Result<RateFit> planned = FitAscentRate(kept, phase, 4.5, true);
    ASSERT_TRUE(planned.ok());
    EXPECT_EQ(planned->rate, 4.5);
    EXPECT_FALSE(planned->fitted);

    const core::Result<RateFit> none = FitAscentRate(kept, phase, std::nullopt, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(Details(none.error()),
              "invalid parameter | ascent_rate: too few positions to fit it and none given");
    // The last argument says whether the rate is needed. When it is not, having neither a fit nor
    // a plan is no error, and the rate returned is left unchecked.
    const core::Result<RateFit> unneeded = FitAscentRate(kept, phase, std::nullopt, false);
    ASSERT_TRUE(unneeded.ok());
    EXPECT_FALSE(unneeded->fitted);
  }
  // A balloon still on the ground has no ascent rate to fit.
  const std::vector<Position> ground = Kept(Synthetic([](double) { return 100; }, 1200));
  const core::Result<RateFit> fit = FitAscentRate(ground, DetectPhase(ground, {}), 5.0, true);
  ASSERT_TRUE(fit.ok());
  EXPECT_FALSE(fit->fitted);
  EXPECT_EQ(fit->rate, 5);
}

TEST(FitDescentRateTest, ParachuteLawUnderTheStandardAtmosphere) {
  // The first minute falls 1.6 times as fast, as tangled remains do, and must be left out.
  const Fall fall(30000, 6, 1800, 1.6, 60);
  const double burst = (30000 - 100) / 5.0;
  struct Case {
    const char* name;
    Sampling sampling;
    double tolerance;
  };
  const Case cases[] = {
      {"noise-free", {.drop = 0, .horizontal_sigma = 0, .vertical_sigma = 0}, 0.01},
      {"noisy and irregular", {}, 0.2},
      {"noisy, another draw", {.seed = 7}, 0.2},
      {"every second", {.min_interval = 1, .max_interval = 1, .seed = 3}, 0.2},
  };
  for (const Case& c : cases) {
    const std::vector<Position> kept =
        Kept(Synthetic(BurstAt(30000, fall), burst + 1200, c.sampling));
    const PhaseFit phase = DetectPhase(kept, {});
    ASSERT_EQ(phase.phase, Phase::kDescent) << c.name;
    const core::Result<RateFit> fit = FitDescentRate(kept, phase, 5.0, true, Density);
    ASSERT_TRUE(fit.ok()) << c.name;
    EXPECT_TRUE(fit->fitted) << c.name;
    // The fitted rate is the sea-level one, with density divided out: 6 m/s, although the payload
    // falls many times faster just after the burst.
    EXPECT_NEAR(fit->rate, 6, c.tolerance) << c.name;
  }
}

TEST(FitDescentRateTest, FallsBackToThePlan) {
  const Fall fall(20000, 6, 200);
  const double burst = (20000 - 100) / 5.0;
  // 100 s after the burst: 40 s of descent after the first minute, too little to fit.
  const std::vector<Position> short_fall =
      Kept(Synthetic(BurstAt(20000, fall), burst + 100, {.min_interval = 5, .max_interval = 5}));
  const PhaseFit falling = DetectPhase(short_fall, {});
  ASSERT_EQ(falling.phase, Phase::kDescent);
  const std::vector<Position> rising = Kept(Synthetic(Climb, 1200));
  const PhaseFit ascent = DetectPhase(rising, {});
  const std::vector<Position> long_fall = Kept(Synthetic(BurstAt(20000, fall), burst + 200));
  const PhaseFit long_phase = DetectPhase(long_fall, {});
  // A density that is not a number must lead to the plan, not to a rate that is not a number.
  auto nan_density = [](double) { return std::numeric_limits<double>::quiet_NaN(); };

  struct Case {
    const char* name;
    // Only a view: the tracks declared above must outlive the cases.
    std::span<const Position> kept;
    PhaseFit phase;
    std::function<double(double)> density;
  };
  const Case cases[] = {
      {"a fall too short", short_fall, falling, Density},
      {"no fall yet", rising, ascent, Density},
      {"a density that is not a number", long_fall, long_phase, nan_density},
  };
  // Each case runs three ways: a plan given, none given though needed, and none given but not
  // needed.
  for (const Case& c : cases) {
    const core::Result<RateFit> planned = FitDescentRate(c.kept, c.phase, 5.5, true, c.density);
    ASSERT_TRUE(planned.ok()) << c.name;
    EXPECT_FALSE(planned->fitted) << c.name;
    EXPECT_EQ(planned->rate, 5.5) << c.name;
    const core::Result<RateFit> none = FitDescentRate(c.kept, c.phase, {}, true, c.density);
    ASSERT_FALSE(none.ok()) << c.name;
    EXPECT_EQ(Details(none.error()),
              "invalid parameter | descent_rate: too few positions to fit it and none given");
    EXPECT_TRUE(FitDescentRate(c.kept, c.phase, {}, false, c.density).ok()) << c.name;
  }
}

TEST(ObservedVelocitiesTest, ConstantDrift) {
  const Sampling every_2s = {.min_interval = 2, .max_interval = 2, .drop = 0.02};
  // At 10 m/s the track covers 36 km, about half a degree of longitude here, so the second start
  // crosses 180° and the results must be wrapped into [-180, 180).
  for (const double lon0 : {10.0, 179.97}) {
    const std::vector<Position> kept = Kept(Synthetic(Climb, 3600, every_2s, lon0));
    const std::vector<VelocitySample> v = ObservedVelocities(kept);
    ASSERT_GE(v.size(), 55u) << lon0;
    int positions = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_NEAR(v[i].east, 10, 0.3) << lon0 << " " << i;
      EXPECT_NEAR(v[i].north, 3, 0.3) << lon0 << " " << i;
      EXPECT_TRUE(v[i].longitude >= -180 && v[i].longitude < 180) << v[i].longitude;
      // Mean time, place and height of the window: the drift's position at that time.
      const double t = SecondsBetween(kStart, v[i].time);
      // Averaging some 30 positions cuts the 10 m noise to about 2 m, well inside the tolerance.
      EXPECT_NEAR(v[i].altitude, Climb(t), 10) << i;
      EXPECT_NEAR(v[i].latitude, 50 + 3 * t / kEarthRadius / kRad, 1e-4) << i;
      if (i > 0) {
        EXPECT_GT(v[i].time, v[i - 1].time);
      }
      positions += v[i].positions;
    }
    EXPECT_EQ(positions, static_cast<int>(kept.size())) << "every position in one window";
  }
}

TEST(ObservedVelocitiesTest, GapsSplitWindows) {
  // Only the horizontal noise is off, which lets the velocities be checked closely.
  std::vector<Position> all = Kept(Synthetic(
      Climb, 1200, {.min_interval = 10, .max_interval = 10, .drop = 0, .horizontal_sigma = 0}));
  // Keep [0, 150] s, [550, 850] s and a lone pair at [1160, 1180] s: gaps of 400 s and 310 s.
  std::vector<Position> kept;
  int first_piece = 0;
  for (const Position& p : all) {
    const double t = SecondsBetween(kStart, p.time);
    if (t <= 150 || (t >= 550 && t <= 850) || (t >= 1160 && t <= 1180)) kept.push_back(p);
    if (t <= 150) ++first_piece;
  }
  const std::vector<VelocitySample> v = ObservedVelocities(kept);
  int before_gap = 0, after_gap = 0;
  for (const VelocitySample& s : v) {
    const double t = SecondsBetween(kStart, s.time);
    // A window joining positions from both sides of a gap could have its mean time inside the gap.
    EXPECT_TRUE(t < 150 || (t > 550 && t < 850)) << t;
    (t < 150 ? before_gap : after_gap) += s.positions;
    // Exact but for the frame's cos(lat0), taken at the window's start, not at 50°N.
    EXPECT_NEAR(s.east, 10, 0.01);
    EXPECT_NEAR(s.north, 3, 1e-6);
  }
  // Two windows of the first piece and four of the second (each last 20 s joined to the window
  // before), none of the lone pair.
  EXPECT_EQ(before_gap, first_piece);
  // One position every 10 s from 550 to 850 s, both ends included, makes 31.
  EXPECT_EQ(after_gap, 31);
  EXPECT_EQ(v.size(), 2u + 4u);
  // A longer window, and windows no shorter than a second.
  EXPECT_EQ(ObservedVelocities(kept, 300).size(), 1u);
  EXPECT_EQ(ObservedVelocities(kept, std::numeric_limits<double>::quiet_NaN()).size(),
            ObservedVelocities(kept, 1).size());
  // No stretch of track can fill an endless window, so there is no velocity to report.
  EXPECT_TRUE(ObservedVelocities(kept, std::numeric_limits<double>::infinity()).empty());
  EXPECT_TRUE(ObservedVelocities({}).empty());
}

TEST(TrackTest, FullTrackOfMaxPositions) {
  const Fall fall(25000, 6, 4000);
  const double burst = (25000 - 100) / 5.0;
  std::vector<Position> track =
      Synthetic(BurstAt(25000, fall), static_cast<double>(kMaxPositions - 1),
                {.min_interval = 1, .max_interval = 1, .drop = 0});
  // One position a second from 0 to kMaxPositions - 1, none dropped, gives exactly the maximum.
  ASSERT_EQ(track.size(), kMaxPositions);
  const core::Result<Cleaned> c = Clean(track);
  ASSERT_TRUE(c.ok()) << Details(c.error());
  EXPECT_EQ(c->kept.size(), kMaxPositions);
  const PhaseFit phase = DetectPhase(c->kept, {});
  EXPECT_EQ(phase.phase, Phase::kDescent);
  ASSERT_TRUE(phase.burst);
  EXPECT_NEAR(SecondsBetween(At(burst), phase.burst->time), 0, 30);
  // No plan is given and the rate is needed, so success here means that the rate was fitted.
  const core::Result<RateFit> ascent = FitAscentRate(c->kept, phase, {}, true);
  ASSERT_TRUE(ascent.ok());
  EXPECT_NEAR(ascent->rate, 5, 0.1);
  const core::Result<RateFit> descent = FitDescentRate(c->kept, phase, {}, true, Density);
  ASSERT_TRUE(descent.ok());
  EXPECT_NEAR(descent->rate, 6, 0.2);
  EXPECT_GT(ObservedVelocities(c->kept).size(), 100u);
}

}  // namespace
}  // namespace velmora::track
