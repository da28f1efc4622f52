#include "internal/pkg/predict/predict.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "internal/pkg/atmosphere/atmosphere.h"
#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/heights.h"
#include "internal/pkg/predict/date_time.h"
#include "internal/pkg/predict/geo.h"
#include "tests/support/temp_dir.h"

namespace velmora::predict {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kRun = 1750593600;  // 2025-06-22 12:00 UTC
const core::TimePoint kCycle{std::chrono::seconds(kRun)};
constexpr double kRad = std::numbers::pi / 180;

double SecondsBetween(core::TimePoint a, core::TimePoint b) {
  return std::chrono::duration<double>(b - a).count();
}

// A full-length cube file that holds data only in the grids a test writes; the dataset passes
// over levels without data, so one level gives a wind that does not change with height.
class SparseCube {
 public:
  SparseCube() : dir_("velmora-predict") {
    path_ = dir_.path() + "/20250622_12.cube";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, grib::kCubeBytes), 0);
  }
  ~SparseCube() {
    ::close(fd_);
    if (heights_fd_ >= 0) ::close(heights_fd_);
  }

  // Component v (0 u, 1 v) = value everywhere at forecast step index t, on the lowest level.
  void Constant(int v, int t, float value) {
    const std::vector<float> grid(grib::kGridValues, value);
    ASSERT_EQ(pwrite(fd_, grid.data(), grib::kGridBytes, grib::CubeOffset(v, t, 0, 0)),
              grib::kGridBytes);
  }
  // Component v = value at forecast step index t on level index p.
  void Level(int v, int t, int p, float value) {
    const std::vector<float> grid(grib::kGridValues, value);
    ASSERT_EQ(pwrite(fd_, grid.data(), grib::kGridBytes, grib::CubeOffset(v, t, p, 0)),
              grib::kGridBytes);
  }
  // The height (gpm) of level index p at step index t in the cube's heights file, made on first
  // use.
  void Height(int t, int p, float gpm) {
    if (heights_fd_ < 0) {
      heights_path_ = dir_.path() + "/20250622_12.heights";
      heights_fd_ = ::open(heights_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      ASSERT_GE(heights_fd_, 0);
      ASSERT_EQ(ftruncate(heights_fd_, grib::kHeightsBytes), 0);
    }
    const std::vector<float> grid(grib::kGridValues, gpm);
    ASSERT_EQ(pwrite(heights_fd_, grid.data(), grib::kGridBytes, grib::HeightOffset(t, p, 0)),
              grib::kGridBytes);
  }
  std::unique_ptr<grib::dataset> Open(bool with_heights = true) const {
    auto c = grib::openCube(path_);
    EXPECT_TRUE(c.ok());
    if (heights_fd_ < 0 || !with_heights) {
      return std::make_unique<grib::dataset>(std::move(c).value(), kCycle);
    }
    auto h = grib::Heights::Open(heights_path_);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return std::make_unique<grib::dataset>(std::move(c).value(), std::move(h).value(), kCycle);
  }

 private:
  support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string heights_path_;
  int heights_fd_ = -1;
};

// The forecast's own air and ground, as formulas: a density (kg/m³) of latitude, longitude,
// altitude and hours since the cycle, and a ground height (m) of latitude and longitude. Without
// them a flight reads the standard atmosphere and ends at sea level.
struct Air {
  std::function<double(double lat, double lon, double alt, double hours)> density;
  std::function<double(double lat, double lon)> ground;
};

// Winds given by a formula of latitude, longitude, altitude and hours since the cycle, with the
// forecast's air when one is given.
class AnalyticWind final : public WindField {
 public:
  using Formula = std::function<grib::Wind(double lat, double lon, double alt, double hours)>;
  explicit AnalyticWind(Formula f, Air air = {}) : f_(std::move(f)), air_(std::move(air)) {}
  core::TimePoint Cycle() const override { return kCycle; }
  core::Result<grib::Wind> At(double lat, double lon, double alt,
                              core::TimePoint t) const override {
    return f_(lat, lon, alt, SecondsBetween(kCycle, t) / 3600);
  }
  bool HasHeights() const override { return air_.density != nullptr; }
  core::Result<double> DensityAt(double lat, double lon, double alt,
                                 core::TimePoint t) const override {
    return air_.density(lat, lon, alt, SecondsBetween(kCycle, t) / 3600);
  }
  std::optional<double> GroundAt(double lat, double lon) const override {
    if (!air_.ground) return std::nullopt;
    return air_.ground(lat, lon);
  }

 private:
  Formula f_;
  Air air_;
};

grib::Wind Calm(double, double, double, double) { return {0, 0}; }

// Winds that change with height (a jet near the tropopause, a turning v) and with time.
grib::Wind ShearedWind(double lat, double lon, double alt, double hours) {
  const double jet = (alt - 11000) / 4000;
  return {15 + 25 * std::exp(-jet * jet) + 5 * std::sin(2 * std::numbers::pi * hours / 24) +
              2 * std::sin(10 * lon * kRad),
          8 * std::cos(alt / 3000) - 0.5 * hours + std::cos(5 * lat * kRad)};
}

// A uniform flow of 10 m/s straight across the poles, from the 0° meridian towards 180°: the
// constant vector −10 x̂ seen in each point's east and north.
grib::Wind AcrossThePoles(double lat, double lon, double, double) {
  return {10 * std::sin(lon * kRad), 10 * std::sin(lat * kRad) * std::cos(lon * kRad)};
}

core::DateTime Utc(core::TimePoint t) { return UtcDateTime(t); }

rest::PredictionParameters StandardParameters(double lat, double lon, core::TimePoint launch) {
  rest::PredictionParameters p;
  p.setDefaults();
  p.LaunchLatitude.SetTo(lat);
  p.LaunchLongitude.SetTo(lon);
  p.LaunchDatetime.SetTo(Utc(launch));
  p.AscentRate.SetTo(5);
  p.BurstAltitude.SetTo(30000);
  p.DescentRate.SetTo(5);
  return p;
}

Request Parse(const rest::PredictionParameters& p) {
  core::Result<Request> r = ParseRequest(rest::OptPredictionParameters(p), {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(r).value() : Request{};
}

Flight Fly(const Request& r, const WindField& wind) {
  core::Result<Flight> f = Predict(r, wind);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return f.ok() ? std::move(f).value() : Flight{};
}

double MetresBetween(double lat1, double lon1, double lat2, double lon2) {
  const double a = std::pow(std::sin((lat2 - lat1) * kRad / 2), 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) *
                       std::pow(std::sin((lon2 - lon1) * kRad / 2), 2);
  return 2 * kEarthRadius * std::asin(std::sqrt(a));
}

const Point& LandingOf(const Flight& f) { return f.stages.back().trajectory.back(); }

// What every answer must look like: the stages share their boundary points; inside a stage the
// times increase strictly and every point but the ends lies on a whole minute since the launch;
// coordinates are finite and in range, altitudes within the stage's own (to a millimetre).
void ExpectWellFormed(const Flight& f, core::TimePoint launch) {
  ASSERT_FALSE(f.stages.empty());
  ASSERT_FALSE(f.stages.front().trajectory.empty());
  EXPECT_EQ(f.stages.front().trajectory.front().time, launch);
  for (size_t s = 0; s < f.stages.size(); ++s) {
    const std::vector<Point>& t = f.stages[s].trajectory;
    ASSERT_FALSE(t.empty());
    if (s > 0) {
      const Point& prev = f.stages[s - 1].trajectory.back();
      EXPECT_EQ(prev.time, t.front().time);
      EXPECT_EQ(prev.latitude, t.front().latitude);
      EXPECT_EQ(prev.longitude, t.front().longitude);
      EXPECT_EQ(prev.altitude, t.front().altitude);
    }
    for (size_t i = 0; i < t.size(); ++i) {
      const Point& p = t[i];
      EXPECT_TRUE(std::isfinite(p.latitude) && std::isfinite(p.longitude) &&
                  std::isfinite(p.altitude));
      EXPECT_TRUE(p.latitude >= -90 && p.latitude <= 90) << p.latitude;
      EXPECT_TRUE(p.longitude >= -180 && p.longitude < 180) << p.longitude;
      const double lo = std::min(t.front().altitude, t.back().altitude);
      const double hi = std::max(t.front().altitude, t.back().altitude);
      EXPECT_TRUE(p.altitude >= lo - 1e-3 && p.altitude <= hi + 1e-3)
          << p.altitude << " outside the stage's " << lo << " to " << hi;
      if (i > 0) {
        EXPECT_LT(t[i - 1].time, p.time);
      }
      if (i > 0 && i + 1 < t.size()) {
        EXPECT_EQ((p.time - launch) % 1min, 0ns);
      }
      if (i > 0 && i + 2 < t.size()) {
        EXPECT_EQ(t[i + 1].time - p.time, 1min);
      }
    }
  }
}

// ∫ √(ρ(h)/ρ₀) dh / rate from ground to top by Simpson's rule on 0.5 m intervals.
double ParachuteSeconds(double ground, double top, double rate) {
  const double rho0 = atmosphere::DensityAtAltitude(0);
  auto f = [rho0](double h) { return std::sqrt(atmosphere::DensityAtAltitude(h) / rho0); };
  const int n = static_cast<int>(std::ceil((top - ground) / 0.5)) * 2;
  const double w = (top - ground) / n;
  double sum = f(ground) + f(top);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * f(ground + i * w);
  return sum * w / 3 / rate;
}

TEST(PredictTest, WithoutWindTheBalloonLandsWhereItRoseOnTime) {
  const AnalyticWind wind(Calm);
  struct Case {
    double launch_altitude;
    double ground;
  };
  // No terrain: the flight ends at sea level, or at the launch altitude when that is lower.
  for (const Case c : {Case{120, 0}, Case{-200, -200}}) {
    SCOPED_TRACE(c.launch_altitude);
    const core::TimePoint launch = kCycle + 1h + 30s;
    rest::PredictionParameters p = StandardParameters(52.2, 0.1, launch);
    p.LaunchAltitude.SetTo(c.launch_altitude);
    const Flight f = Fly(Parse(p), wind);
    ExpectWellFormed(f, launch);
    ASSERT_EQ(f.stages.size(), 2u);
    EXPECT_EQ(f.stages[0].stage, rest::FlightStage::kAscent);
    EXPECT_EQ(f.stages[1].stage, rest::FlightStage::kDescent);
    const Point& burst = f.stages[0].trajectory.back();
    EXPECT_EQ(burst.altitude, 30000);
    EXPECT_NEAR(SecondsBetween(launch, burst.time), (30000 - c.launch_altitude) / 5, 1e-9);
    EXPECT_EQ(LandingOf(f).altitude, c.ground);
    EXPECT_NEAR(SecondsBetween(burst.time, LandingOf(f).time), ParachuteSeconds(c.ground, 30000, 5),
                1e-5);
    EXPECT_EQ(LandingOf(f).latitude, 52.2);
    EXPECT_EQ(LandingOf(f).longitude, 0.1);
    // Points come every whole minute since the launch, at the altitudes of the vertical law.
    const Point& minute_10 = f.stages[0].trajectory[10];
    EXPECT_EQ(minute_10.time, launch + 10min);
    EXPECT_NEAR(minute_10.altitude, c.launch_altitude + 5 * 600, 1e-6);
  }
}

// A cube whose steps hold no winds at all (their files had none) is no calm: the flight fails
// rather than rising straight up through made-up still air.
TEST(PredictTest, AnEmptyStepIsADataProcessingError) {
  SparseCube empty;
  const auto ds = empty.Open();
  const DatasetWind wind(*ds);
  const core::TimePoint launch = kCycle + 1h;
  core::Result<Flight> f = Predict(Parse(StandardParameters(52.2, 0.1, launch)), wind);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), errcodes::ErrDataProcessing);
}

// An independent integration of the standard flight: the midpoint rule at 0.2 s over the WGS84
// ellipsoid, with the vertical motion integrated alongside, ended by interpolation where it
// crosses the ground.
struct Landing {
  double lat, lon, seconds;
};
Landing ReferenceFlight(const AnalyticWind::Formula& wind, double lat, double lon,
                        double launch_hours, const Air& air = {}, double launch_altitude = 0) {
  const double rho0 = atmosphere::DensityAtAltitude(0);
  const double dt = 0.2;
  double t = 0, h = launch_altitude;
  bool falling = false;
  const auto rho = [&](double lat, double lon, double h, double t) {
    return air.density ? air.density(lat, lon, h, launch_hours + t / 3600)
                       : atmosphere::DensityAtAltitude(h);
  };
  const auto ground = [&](double lat, double lon) { return air.ground ? air.ground(lat, lon) : 0; };
  auto rates = [&](double lat, double lon, double h, double t, bool falling, double out[3]) {
    const grib::Wind w = wind(lat, lon, h, launch_hours + t / 3600);
    // Degrees per second on the WGS84 ellipsoid at height h, from its radii written out here.
    const double sin_lat = std::sin(lat * kRad);
    const double w2 = 1 - kWgs84E2 * sin_lat * sin_lat;
    const double n = kWgs84A / std::sqrt(w2), m = n * (1 - kWgs84E2) / w2;
    out[0] = w.v / (m + h) / kRad;
    out[1] = w.u / ((n + h) * std::cos(lat * kRad)) / kRad;
    out[2] = falling ? -5 / std::sqrt(rho(lat, lon, h, t) / rho0) : 5;
  };
  for (;;) {
    double k[3], m[3];
    rates(lat, lon, h, t, falling, k);
    rates(lat + dt / 2 * k[0], lon + dt / 2 * k[1], h + dt / 2 * k[2], t + dt / 2, falling, m);
    double nh = h + dt * m[2];
    if (!falling && nh >= 30000) {
      // Burst inside this step: finish the climb exactly, then fall.
      const double part = (30000 - h) / 5;
      lat += part * m[0];
      lon += part * m[1];
      t += part;
      h = 30000;
      falling = true;
      continue;
    }
    const double below = ground(lat + dt * m[0], lon + dt * m[1]);
    if (falling && nh <= below) {
      const double above = h - ground(lat, lon);
      const double part = dt * above / (above - (nh - below));
      return {lat + part * m[0], lon + part * m[1], t + part};
    }
    lat += dt * m[0];
    lon += dt * m[1];
    h = nh;
    t += dt;
  }
}

TEST(PredictTest, UniformEastWindCarriesTheBalloonAlongItsParallel) {
  SparseCube cube;
  for (int t = 0; t <= 2; ++t) cube.Constant(0, t, 10);
  const auto ds = cube.Open();
  const DatasetWind wind(*ds);
  struct Case {
    const char* name;
    double lat, lon;
  };
  for (const Case c :
       {Case{"mid-latitudes", 52.2, 0.1}, Case{"across the antimeridian", -3, 179.8}}) {
    SCOPED_TRACE(c.name);
    const core::TimePoint launch = kCycle + 1h;
    const Flight f = Fly(Parse(StandardParameters(c.lat, c.lon, launch)), wind);
    ExpectWellFormed(f, launch);
    const double flight_seconds = SecondsBetween(launch, LandingOf(f).time);
    EXPECT_EQ(LandingOf(f).latitude, c.lat);
    // At sea level 10 m/s for the whole flight would carry it 10 · flight_seconds; aloft the same
    // metres turn through fewer degrees, by (N + h) / N.
    const Landing want = ReferenceFlight(
        [](double, double, double, double) {
          return grib::Wind{10, 0};
        },
        c.lat, c.lon, 1);
    EXPECT_NEAR(flight_seconds, want.seconds, 0.05);
    EXPECT_LT(MetresBetween(c.lat, LandingOf(f).longitude, c.lat, want.lon), 1);
    const double at_sea_level = 10 * flight_seconds;
    const double shown = MetresBetween(c.lat, c.lon, c.lat, LandingOf(f).longitude);
    EXPECT_LT(shown, at_sea_level);
    EXPECT_GT(shown, at_sea_level * 0.99);
    // No jumps: consecutive points lie one minute's drift apart, also over the antimeridian.
    for (const StageTrack& s : f.stages) {
      for (size_t i = 1; i < s.trajectory.size(); ++i) {
        const Point &a = s.trajectory[i - 1], &b = s.trajectory[i];
        EXPECT_LE(MetresBetween(a.latitude, a.longitude, b.latitude, b.longitude), 601);
      }
    }
  }
}

TEST(PredictTest, WindsChangingWithHeightAndTimeMatchAFineIndependentIntegration) {
  const AnalyticWind wind(ShearedWind);
  const core::TimePoint launch = kCycle + 5h;
  const Flight f = Fly(Parse(StandardParameters(47.5, 8.5, launch)), wind);
  ExpectWellFormed(f, launch);
  const Landing want = ReferenceFlight(ShearedWind, 47.5, 8.5, 5);
  EXPECT_NEAR(SecondsBetween(launch, LandingOf(f).time), want.seconds, 0.05);
  // The balloon drifts some 250 km; both integrations agree to within a metre.
  EXPECT_GT(MetresBetween(47.5, 8.5, want.lat, want.lon), 100000);
  EXPECT_LT(MetresBetween(LandingOf(f).latitude, LandingOf(f).longitude, want.lat, want.lon), 1);
}

TEST(PredictTest, AReverseFlightFlownForwardLandsAtTheWantedPoint) {
  const AnalyticWind wind(ShearedWind);
  const core::TimePoint launch = kCycle + 7h;
  rest::PredictionParameters p = StandardParameters(46.2, 6.1, launch);
  p.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
  p.LaunchAltitude.SetTo(400);
  const Flight reverse = Fly(Parse(p), wind);
  ExpectWellFormed(reverse, launch);
  ASSERT_EQ(reverse.stages.size(), 2u);
  EXPECT_EQ(reverse.stages[0].stage, rest::FlightStage::kAscent);
  const Point& site = reverse.stages[0].trajectory.front();
  EXPECT_EQ(site.altitude, 400);
  EXPECT_EQ(reverse.stages[0].trajectory.back().altitude, 30000);
  EXPECT_EQ(LandingOf(reverse).latitude, 46.2);
  EXPECT_EQ(LandingOf(reverse).longitude, 6.1);
  EXPECT_EQ(LandingOf(reverse).altitude, 0);
  EXPECT_GT(MetresBetween(site.latitude, site.longitude, 46.2, 6.1), 100000);

  rest::PredictionParameters forward = StandardParameters(site.latitude, site.longitude, launch);
  forward.LaunchAltitude.SetTo(400);
  const Flight again = Fly(Parse(forward), wind);
  EXPECT_EQ(LandingOf(again).time, LandingOf(reverse).time);
  EXPECT_LT(MetresBetween(LandingOf(again).latitude, LandingOf(again).longitude, 46.2, 6.1), 50);
}

// A forecast atmosphere warmer than the standard one below (an isothermal 255 K column: denser high
// up, so the parachute falls more slowly there) and a broad hill of the model's ground.
Air WarmColumnOverAHill() {
  constexpr double kT = 255;
  return {
      [](double, double, double alt, double) {
        const double h = atmosphere::GeopotentialOf(alt);
        return 101325 *
               std::exp(-atmosphere::kStandardGravity * h / (atmosphere::kDryAirGasConstant * kT)) /
               (atmosphere::kDryAirGasConstant * kT);
      },
      [](double lat, double lon) {
        const double d2 = (lat - 47.5) * (lat - 47.5) + (lon - 9) * (lon - 9) / 4;
        return 1500 * std::exp(-d2 / 2);
      }};
}

TEST(PredictTest, WithTheForecastsAirTheFallEndsOnTheModelsGround) {
  const Air air = WarmColumnOverAHill();
  const AnalyticWind wind(ShearedWind, air);
  const core::TimePoint launch = kCycle + 5h;
  // No launch altitude: the flight climbs from the ground at the launch site.
  const Flight f = Fly(Parse(StandardParameters(47.5, 8.5, launch)), wind);
  ExpectWellFormed(f, launch);
  ASSERT_EQ(f.stages.size(), 2u);
  const double site = air.ground(47.5, 8.5);
  EXPECT_EQ(f.stages[0].trajectory.front().altitude, site);
  ASSERT_TRUE(f.launch_altitude);
  EXPECT_EQ(*f.launch_altitude, site);
  const Point& landing = LandingOf(f);
  EXPECT_NEAR(landing.altitude, air.ground(landing.latitude, landing.longitude), 1e-6);
  EXPECT_GT(landing.altitude, 100);  // still on the hill's flank

  // The same flight integrated here, finely, through the same air down to the same ground.
  const Landing want = ReferenceFlight(ShearedWind, 47.5, 8.5, 5, air, site);
  EXPECT_NEAR(SecondsBetween(launch, landing.time), want.seconds, 0.1);
  EXPECT_LT(MetresBetween(landing.latitude, landing.longitude, want.lat, want.lon), 2);

  // Through the standard atmosphere to sea level it falls longer, and lands elsewhere.
  const Flight standard =
      Fly(Parse(StandardParameters(47.5, 8.5, launch)), AnalyticWind(ShearedWind));
  EXPECT_GT(SecondsBetween(landing.time, LandingOf(standard).time), 300);
  EXPECT_GT(MetresBetween(landing.latitude, landing.longitude, LandingOf(standard).latitude,
                          LandingOf(standard).longitude),
            3000);

  // A reverse flight to a point on the hill starts from the ground there, and its launch site
  // flown forwards lands there.
  rest::PredictionParameters p = StandardParameters(47.6, 9.2, launch);
  p.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
  p.LaunchAltitude.SetTo(400);
  const Flight reverse = Fly(Parse(p), wind);
  ExpectWellFormed(reverse, launch);
  EXPECT_EQ(LandingOf(reverse).latitude, 47.6);
  EXPECT_EQ(LandingOf(reverse).longitude, 9.2);
  EXPECT_EQ(LandingOf(reverse).altitude, air.ground(47.6, 9.2));
  const Point& from = reverse.stages[0].trajectory.front();
  EXPECT_EQ(from.altitude, 400);
  rest::PredictionParameters forward = StandardParameters(from.latitude, from.longitude, launch);
  forward.LaunchAltitude.SetTo(400);
  const Flight again = Fly(Parse(forward), wind);
  EXPECT_NEAR(SecondsBetween(LandingOf(reverse).time, LandingOf(again).time), 0, 0.1);
  EXPECT_LT(MetresBetween(LandingOf(again).latitude, LandingOf(again).longitude, 47.6, 9.2), 50);
}

// A flight picked up in the air goes on from where the balloon is: in its descent straight down
// to the ground, in its float until the stop time; without any check of burst or float altitudes
// against the launch, which the balloon has left behind.
TEST(PredictTest, AFlightPickedUpInTheAirGoesOnFromThere) {
  const core::TimePoint now = kCycle + 5h;
  const AnalyticWind wind(ShearedWind);
  rest::PredictionParameters p = StandardParameters(47.6, 7.0, now);
  p.LaunchAltitude.SetTo(20000);
  Request falling = Parse(p);
  falling.burst_altitude = 1000;  // below: a plan the flight has outgrown
  falling.first_stage = rest::FlightStage::kDescent;
  const Flight down = Fly(falling, wind);
  ExpectWellFormed(down, now);
  ASSERT_EQ(down.stages.size(), 1u);
  EXPECT_EQ(down.stages[0].stage, rest::FlightStage::kDescent);
  EXPECT_EQ(down.stages[0].trajectory.front().altitude, 20000);
  EXPECT_EQ(LandingOf(down).altitude, 0);
  EXPECT_NEAR(SecondsBetween(now, LandingOf(down).time), ParachuteSeconds(0, 20000, 5), 0.05);

  rest::PredictionParameters f = StandardParameters(47.6, 7.0, now);
  f.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
  f.LaunchAltitude.SetTo(18000);
  f.FloatAltitude.SetTo(25000);
  f.StopDatetime.SetTo(Utc(now + 2h));
  Request floating = Parse(f);
  floating.first_stage = rest::FlightStage::kFloat;
  const Flight level = Fly(floating, wind);
  ExpectWellFormed(level, now);
  ASSERT_EQ(level.stages.size(), 1u);
  EXPECT_EQ(level.stages[0].stage, rest::FlightStage::kFloat);
  EXPECT_EQ(LandingOf(level).altitude, 18000);
  EXPECT_EQ(LandingOf(level).time, now + 2h);
}

// A terrain model of a formula: a plateau of 2,000 m (47° to 48° N, 8° to 10° E) with a hole
// without data in it (47.4° to 47.6° N, 9.0° to 9.4° E), 100 m around it, nothing beyond 40° to
// 55° N.
class PlateauTerrain final : public terrain::Model {
 public:
  std::optional<double> GroundAt(double lat, double lon) const override {
    if (lat < 40 || lat > 55) return std::nullopt;
    if (lat >= 47.4 && lat <= 47.6 && lon >= 9.0 && lon <= 9.4) return std::nullopt;
    return lat >= 47 && lat <= 48 && lon >= 8 && lon <= 10 ? 2000 : 100;
  }
  const terrain::LoadInfo& Info() const override { return info_; }

 private:
  terrain::LoadInfo info_;
};

TEST(PredictTest, OnATerrainModelTheFlightEndsOnTheRealGround) {
  const PlateauTerrain plateau;
  const Options with_terrain{.terrain = &plateau};
  const core::TimePoint launch = kCycle + 3h;
  struct Case {
    const char* name;
    double lat, lon;
    bool forecast_air;  // the winds come with the forecast's air and a ground of 300 m
    double ground;      // where the flight starts (no launch altitude given) and ends
    GroundSource source;
  };
  const Case cases[] = {
      {"on the plateau", 47.8, 8.5, false, 2000, GroundSource::kTerrain},
      {"beside it", 46.5, 8.5, false, 100, GroundSource::kTerrain},
      {"in the hole, sea level", 47.5, 9.2, false, 0, GroundSource::kSeaLevel},
      {"in the hole, the forecast's ground", 47.5, 9.2, true, 300, GroundSource::kForecast},
      {"off the model, sea level", 60, 8.5, false, 0, GroundSource::kSeaLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Air air{
        [](double, double, double alt, double) { return atmosphere::DensityAtAltitude(alt); },
        [](double, double) { return 300.0; }};
    const AnalyticWind wind(Calm, c.forecast_air ? air : Air{});
    core::Result<Flight> f =
        Predict(Parse(StandardParameters(c.lat, c.lon, launch)), wind, with_terrain);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    ExpectWellFormed(*f, launch);
    ASSERT_EQ(f->stages.size(), 2u);
    EXPECT_EQ(f->stages[0].trajectory.front().altitude, c.ground);
    EXPECT_EQ(LandingOf(*f).altitude, c.ground);
    EXPECT_EQ(f->landing_ground, c.source);
    // Through the standard atmosphere, the fall ends on the ground as the integral says.
    const Point& burst = f->stages[0].trajectory.back();
    EXPECT_NEAR(SecondsBetween(launch, burst.time), (30000 - c.ground) / 5, 1e-6);
    EXPECT_NEAR(SecondsBetween(burst.time, LandingOf(*f).time),
                ParachuteSeconds(c.ground, 30000, 5), 0.05);
  }

  // In a wind, the landing on the plateau comes earlier than the same flight's at sea level, and
  // a reverse flight to a point on it starts from its ground there and flown forwards lands there.
  const AnalyticWind wind(ShearedWind);
  rest::PredictionParameters p = StandardParameters(47.6, 7.0, launch);
  p.LaunchAltitude.SetTo(400);
  core::Result<Flight> on = Predict(Parse(p), wind, with_terrain);
  ASSERT_TRUE(on.ok()) << on.error().Text();
  const Flight off = Fly(Parse(p), wind);
  ASSERT_EQ(on->landing_ground, GroundSource::kTerrain);
  EXPECT_EQ(LandingOf(*on).altitude,
            plateau.GroundAt(LandingOf(*on).latitude, LandingOf(*on).longitude));
  EXPECT_GT(SecondsBetween(LandingOf(*on).time, LandingOf(off).time), 0);

  rest::PredictionParameters r = StandardParameters(47.8, 9.7, launch);
  r.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
  r.LaunchAltitude.SetTo(400);
  core::Result<Flight> reverse = Predict(Parse(r), wind, with_terrain);
  ASSERT_TRUE(reverse.ok()) << reverse.error().Text();
  ExpectWellFormed(*reverse, launch);
  EXPECT_EQ(LandingOf(*reverse).altitude, 2000);
  const Point& from = reverse->stages[0].trajectory.front();
  rest::PredictionParameters forward = StandardParameters(from.latitude, from.longitude, launch);
  forward.LaunchAltitude.SetTo(400);
  core::Result<Flight> again = Predict(Parse(forward), wind, with_terrain);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NEAR(SecondsBetween(LandingOf(*reverse).time, LandingOf(*again).time), 0, 0.1);
  EXPECT_LT(MetresBetween(LandingOf(*again).latitude, LandingOf(*again).longitude, 47.8, 9.7), 50);
}

// A cube whose winds change strongly with height, over a cold column (isothermal at 220 K, 1013.25
// hPa at sea level): its levels lie kilometres below the standard atmosphere's, and with its
// heights file the balloon meets each level's wind where the level really is.
TEST(PredictTest, WithHeightsTheFlightMeetsEachLevelsWindAtItsTrueHeight) {
  constexpr double kT = 220, kSurface = 101325;
  const double scale = atmosphere::kDryAirGasConstant * kT / atmosphere::kStandardGravity;
  const auto level_height = [&](size_t p) {
    return scale * std::log(kSurface / (grib::pressureLevels[p] * 100));
  };
  const auto wind_at = [](double gpm) { return 10 + 30 * std::sin(gpm / 6000); };
  SparseCube cube;
  for (int t = 0; t <= 1; ++t) {
    for (size_t p = 0; p < grib::pressureLevels.size(); ++p) {
      cube.Level(0, t, static_cast<int>(p), static_cast<float>(wind_at(level_height(p))));
      cube.Height(t, static_cast<int>(p), static_cast<float>(level_height(p)));
    }
  }
  const auto ds = cube.Open();
  const DatasetWind wind(*ds);
  ASSERT_TRUE(wind.HasHeights());
  const core::TimePoint launch = kCycle + 10min;
  const Flight f = Fly(Parse(StandardParameters(45, 10, launch)), wind);
  ExpectWellFormed(f, launch);

  // The same flight integrated here: the wind linear in height between the true levels, the
  // column's own density.
  const AnalyticWind::Formula truth = [&](double, double, double alt, double) {
    const double h = atmosphere::GeopotentialOf(alt);
    size_t p = 0;
    while (p + 2 < grib::pressureLevels.size() && level_height(p + 1) <= h) ++p;
    const double z0 = level_height(p), z1 = level_height(p + 1);
    const double f = std::clamp((h - z0) / (z1 - z0), 0.0, 1.0);
    return grib::Wind{wind_at(z0) + (wind_at(z1) - wind_at(z0)) * f, 0};
  };
  const Air column{[&](double, double, double alt, double) {
                     const double h = atmosphere::GeopotentialOf(alt);
                     return kSurface * std::exp(-h / scale) / (atmosphere::kDryAirGasConstant * kT);
                   },
                   nullptr};
  const Landing want = ReferenceFlight(truth, 45, 10, 1.0 / 6, column, 0);
  EXPECT_NEAR(SecondsBetween(launch, LandingOf(f).time), want.seconds, 0.1);
  EXPECT_LT(MetresBetween(LandingOf(f).latitude, LandingOf(f).longitude, want.lat, want.lon), 2);

  // Without the heights file the same cube is read at the standard atmosphere's heights.
  const auto plain = cube.Open(/*with_heights=*/false);
  const Flight standard = Fly(Parse(StandardParameters(45, 10, launch)), DatasetWind(*plain));
  EXPECT_GT(MetresBetween(LandingOf(f).latitude, LandingOf(f).longitude,
                          LandingOf(standard).latitude, LandingOf(standard).longitude),
            5000);
}

// The length of the WGS84 meridian from the equator to latitude phi (radians), m, by its series
// in the eccentricity (the terms left out are below a centimetre).
double MeridianArc(double phi) {
  const double e2 = kWgs84E2, e4 = e2 * e2, e6 = e4 * e2;
  const double a = 1 + 3.0 / 4 * e2 + 45.0 / 64 * e4 + 175.0 / 256 * e6;
  const double b = 3.0 / 4 * e2 + 15.0 / 16 * e4 + 525.0 / 512 * e6;
  const double c = 15.0 / 64 * e4 + 105.0 / 256 * e6;
  const double d = 35.0 / 512 * e6;
  return kWgs84A * (1 - e2) *
         (a * phi - b / 2 * std::sin(2 * phi) + c / 4 * std::sin(4 * phi) -
          d / 6 * std::sin(6 * phi));
}

TEST(PredictTest, AUniformNorthWindCoversTheMeridianArcOfTheEllipsoid) {
  // Up to 1000 m in a second, then level for 10,000 s at 10 m/s: 100 km along the meridian, at
  // 1000 m above the ellipsoid, whose arc there is longer by 1000 m per radian.
  const AnalyticWind wind([](double, double, double, double) { return grib::Wind{0, 10}; });
  const core::TimePoint launch = kCycle + 1h;
  rest::PredictionParameters p;
  p.LaunchLatitude.SetTo(45);
  p.LaunchLongitude.SetTo(7);
  p.LaunchDatetime.SetTo(Utc(launch));
  p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
  p.AscentRate.SetTo(1000);
  p.FloatAltitude.SetTo(1000);
  p.StopDatetime.SetTo(Utc(launch + 10001s));
  const Flight f = Fly(Parse(p), wind);
  ExpectWellFormed(f, launch);
  const double from = 45 * kRad;
  const auto covered = [&](double phi) {
    return MeridianArc(phi) - MeridianArc(from) + 1000 * (phi - from);
  };
  // The latitude at which the arc is 100,010 m long (the climb's own 10 m included), by Newton's
  // method on dS/dφ = M + h.
  double want = from + 100010 / 6367000.0;
  for (int i = 0; i < 6; ++i) {
    const double sin_lat = std::sin(want);
    const double w2 = 1 - kWgs84E2 * sin_lat * sin_lat;
    want -= (covered(want) - 100010) / (kWgs84A * (1 - kWgs84E2) / std::pow(w2, 1.5) + 1000);
  }
  const double got = LandingOf(f).latitude * kRad;
  EXPECT_EQ(LandingOf(f).longitude, 7);
  EXPECT_LT(std::fabs(covered(got) - covered(want)), 1);
  // A sphere of the mean radius would put it tens of metres further south.
  EXPECT_GT(std::fabs(100010 / (kEarthRadius + 1000) - (want - from)) * kEarthRadius, 20);
}

TEST(PredictTest, OverAPoleThePathComesDownTheOtherSide) {
  const AnalyticWind wind(AcrossThePoles);
  for (const double start : {89.9, -89.9}) {
    SCOPED_TRACE(start);
    const core::TimePoint launch = kCycle + 2h;
    rest::PredictionParameters p;
    p.LaunchLatitude.SetTo(start);
    p.LaunchLongitude.SetTo(0);
    p.LaunchDatetime.SetTo(Utc(launch));
    p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
    p.AscentRate.SetTo(5);
    p.FloatAltitude.SetTo(1000);
    p.StopDatetime.SetTo(Utc(launch + 1h));
    const Flight f = Fly(Parse(p), wind);
    ExpectWellFormed(f, launch);
    // An hour at 10 m/s: 5 m/s up to 1000 m in 200 s, then level; about 11.2 km of it to the
    // pole, the rest down the 180° meridian. At the pole both radii of curvature are a / √(1 − e²).
    const double r0 = kWgs84A / std::sqrt(1 - kWgs84E2);
    const double turned = 10 * (std::log((r0 + 1000) / r0) / 5 + 3400 / (r0 + 1000)) / kRad;
    const double past = turned - 0.1;
    EXPECT_NEAR(std::fabs(LandingOf(f).latitude), 90 - past, 1e-5);
    EXPECT_EQ(std::signbit(LandingOf(f).latitude), std::signbit(start));
    EXPECT_GT(std::fabs(LandingOf(f).longitude), 179.999);
  }
}

TEST(PredictTest, FloatFlightsLevelOffOrStopOnTheWayUp) {
  const AnalyticWind wind(Calm);
  const core::TimePoint launch = kCycle + 1h;
  rest::PredictionParameters p = StandardParameters(52.2, 0.1, launch);
  p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
  p.FloatAltitude.SetTo(20000);

  p.StopDatetime.SetTo(Utc(launch + 30min + 1500ms));
  Flight f = Fly(Parse(p), wind);
  ExpectWellFormed(f, launch);
  ASSERT_EQ(f.stages.size(), 1u);
  EXPECT_EQ(f.stages[0].stage, rest::FlightStage::kAscent);
  EXPECT_EQ(LandingOf(f).time, launch + 30min + 1500ms);
  EXPECT_DOUBLE_EQ(LandingOf(f).altitude, 5 * 1801.5);

  p.StopDatetime.SetTo(Utc(launch + 2h));
  f = Fly(Parse(p), wind);
  ExpectWellFormed(f, launch);
  ASSERT_EQ(f.stages.size(), 2u);
  EXPECT_EQ(f.stages[1].stage, rest::FlightStage::kFloat);
  EXPECT_EQ(f.stages[1].trajectory.front().time, launch + 4000s);
  EXPECT_EQ(LandingOf(f).time, launch + 2h);
  for (const Point& point : f.stages[1].trajectory) EXPECT_EQ(point.altitude, 20000);
}

TEST(PredictTest, CustomCurvesReplaceTheirRatesAndAMissingOneFallsBack) {
  const AnalyticWind wind(Calm);
  const core::TimePoint launch = kCycle + 1h;
  const rest::PredictionParameters standard = StandardParameters(52.2, 0.1, launch);
  const Flight plain = Fly(Parse(standard), wind);

  // Seconds to cross [a, b] at the curve's rate: fine midpoint sums of 1/rate.
  auto slow = [](double a, double b, const std::function<double(double)>& rate) {
    double s = 0;
    const int n = 300000;
    for (int i = 0; i < n; ++i) s += (b - a) / n / rate(a + (b - a) * (i + 0.5) / n);
    return s;
  };
  // A steep start: from 1 to 7 m/s over the first 60 m.
  auto ascent = [](double h) { return h < 60 ? 1 + h / 10 : 7 - 4 * (h - 60) / 29940; };
  rest::PredictionParameters custom = standard;
  custom.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
  custom.AscentCurve.SetTo("0:1,60:7,30000:3");
  Flight f = Fly(Parse(custom), wind);
  ExpectWellFormed(f, launch);
  const Point& burst = f.stages[0].trajectory.back();
  EXPECT_NEAR(SecondsBetween(launch, burst.time), slow(0, 30000, ascent), 1e-3);
  // Every point on the way up is where the curve has the balloon at its time.
  for (const Point& p : f.stages[0].trajectory) {
    EXPECT_NEAR(slow(0, p.altitude, ascent), SecondsBetween(launch, p.time), 1e-3) << p.altitude;
  }
  // No descent curve: the parachute of the standard profile.
  EXPECT_NEAR(SecondsBetween(burst.time, LandingOf(f).time),
              SecondsBetween(plain.stages[0].trajectory.back().time, LandingOf(plain).time), 1e-8);

  custom.DescentCurve.SetTo("0:4,30000:10");
  f = Fly(Parse(custom), wind);
  ExpectWellFormed(f, launch);
  EXPECT_NEAR(SecondsBetween(f.stages[0].trajectory.back().time, LandingOf(f).time),
              slow(0, 30000, [](double h) { return 4 + 6 * h / 30000; }), 1e-3);
  EXPECT_EQ(LandingOf(f).altitude, 0);
}

TEST(PredictTest, ExtremeButValidRequestsGiveWellFormedFlights) {
  // Strong winds everywhere, even at the poles, changing with height and time.
  const AnalyticWind gale([](double lat, double lon, double alt, double hours) {
    return grib::Wind{80 * std::cos(alt / 7000 + hours) + 40 * std::sin(lon * kRad),
                      60 * std::sin(alt / 9000 - hours) + 20 * std::cos(3 * lat * kRad)};
  });
  using P = rest::PredictionParameters;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
  };
  const Case cases[] = {
      {"launch on the north pole", [](P& p) { p.LaunchLatitude.SetTo(90); }},
      {"launch on the south pole", [](P& p) { p.LaunchLatitude.SetTo(-90); }},
      {"on the antimeridian", [](P& p) { p.LaunchLongitude.SetTo(-180); }},
      {"longitude far beyond a turn", [](P& p) { p.LaunchLongitude.SetTo(1e12); }},
      {"fastest rates, highest burst",
       [](P& p) {
         p.AscentRate.SetTo(1000);
         p.DescentRate.SetTo(1000);
         p.BurstAltitude.SetTo(60000);
       }},
      {"slow climb from the lowest launch",
       [](P& p) {
         p.LaunchAltitude.SetTo(-500);
         p.AscentRate.SetTo(0.5);
         p.BurstAltitude.SetTo(40000);
       }},
      {"a burst a nanometre above the launch", [](P& p) { p.BurstAltitude.SetTo(1e-9); }},
      {"steep custom curves",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kCustomProfile);
         p.AscentCurve.SetTo("0:0.001,1:1000");
         p.DescentCurve.SetTo("59999:1000,60000:0.001");
         p.BurstAltitude.SetTo(60000);
       }},
      {"reverse from the pole",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kReverseProfile);
         p.LaunchLatitude.SetTo(-90);
       }},
      {"float stopped a nanosecond after the launch",
       [](P& p) {
         p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
         p.FloatAltitude.SetTo(100);
         p.StopDatetime.SetTo(Utc(kCycle + 1h + 1ns));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P p = StandardParameters(52.2, 0.1, kCycle + 1h);
    c.change(p);
    const Flight f = Fly(Parse(p), gale);
    ExpectWellFormed(f, kCycle + 1h);
  }
}

TEST(PredictTest, AFastParachuteFallsBetweenBurstAndGroundAtEveryStep) {
  // Hundreds of metres per second at sea level and thousands high up: one integration step of
  // the fall covers tens of kilometres.
  const AnalyticWind calm([](double, double, double, double) { return grib::Wind{0, 0}; });
  rest::PredictionParameters p = StandardParameters(52.2, 0.1, kCycle + 1h);
  p.BurstAltitude.SetTo(40000);
  // The ascent rates place the burst at different points of a step.
  for (double ascent : {4.0, 5.0, 7.0}) {
    for (double rate : {554.0, 1000.0}) {
      p.AscentRate.SetTo(ascent);
      p.DescentRate.SetTo(rate);
      const Request r = Parse(p);
      for (core::Duration step : {10s, 30s, 60s}) {
        SCOPED_TRACE(std::to_string(ascent) + " and " + std::to_string(rate) + " m/s, step " +
                     std::to_string(step.count()));
        core::Result<Flight> f = Predict(r, calm, Options{step});
        ASSERT_TRUE(f.ok()) << f.error().Text();
        ExpectWellFormed(*f, kCycle + 1h);
      }
    }
  }
}

TEST(PredictTest, RefusesFlightsOutsideTheForecastOrItsDataset) {
  const AnalyticWind calm([](double, double, double, double) { return grib::Wind{}; });
  const AnalyticWind broken([](double, double, double alt, double) {
    return grib::Wind{alt > 20000 ? std::numeric_limits<double>::quiet_NaN() : 1.0, 0};
  });
  using P = rest::PredictionParameters;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    const WindField& wind;
    core::Error want;
  };
  const Case cases[] = {
      {"another cycle", [](P& p) { p.Dataset.SetTo(Utc(kCycle - 6h)); }, calm,
       errcodes::ErrNoGribDataset},
      {"a cycle no instant can hold",
       [](P& p) { p.Dataset.SetTo(core::ParseRFC3339("9999-01-01T00:00:00Z").value()); }, calm,
       errcodes::ErrNoGribDataset},
      {"before the cycle", [](P& p) { p.LaunchDatetime.SetTo(Utc(kCycle - 1s)); }, calm,
       errcodes::ErrTimeOutOfBounds},
      {"landing past 48 hours", [](P& p) { p.LaunchDatetime.SetTo(Utc(kCycle + 46h)); }, calm,
       errcodes::ErrTimeOutOfBounds},
      {"launch past 48 hours", [](P& p) { p.LaunchDatetime.SetTo(Utc(kCycle + 49h)); }, calm,
       errcodes::ErrTimeOutOfBounds},
      {"a climb that never ends", [](P& p) { p.AscentRate.SetTo(1e-300); }, calm,
       errcodes::ErrTimeOutOfBounds},
      {"winds that are no numbers", [](P&) {}, broken, errcodes::ErrDataProcessing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P p = StandardParameters(52.2, 0.1, kCycle + 1h);
    c.change(p);
    core::Result<Flight> f = Predict(Parse(p), c.wind);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), c.want) << f.error().Text();
  }

  // The cycle named in another zone is the same cycle; a flight may end on the horizon itself.
  P p = StandardParameters(52.2, 0.1, kCycle);
  p.Dataset.SetTo(core::ParseRFC3339("2025-06-22T13:00:00+01:00").value());
  EXPECT_TRUE(Predict(Parse(p), calm).ok());
  p.Profile.SetTo(rest::PredictionParametersProfile::kFloatProfile);
  p.FloatAltitude.SetTo(1000);
  p.StopDatetime.SetTo(Utc(kCycle + 48h));
  EXPECT_TRUE(Predict(Parse(p), calm).ok());
}

}  // namespace
}  // namespace velmora::predict
