/*
 * Checks how Clean sorts a track into kept positions, outliers and counted duplicates, and how it
 * words its errors. Each test starts from a regular synthetic flight, disturbs chosen positions
 * and compares the outcome exactly, so Clean must return positions unaltered and in time order.
 * Details turns a failure into the text compared and checks the status and message shared by these
 * errors on the way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/track/track.h"

namespace velmora::track {
namespace {

const core::TimePoint kStart = core::TimePoint(std::chrono::seconds(1'750'000'000));

// Whole milliseconds, any finer part cut off. Negative seconds are allowed and put a position
// before the start.
Position At(double seconds, double lat, double lon, double alt) {
  return {kStart + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)), lat, lon, alt};
}

// A balloon rising at 5 m/s and drifting about 10 m/s east, a position every 10 s.
std::vector<Position> Straight(int count, double lon0 = 10) {
  std::vector<Position> p;
  // The longitude is not wrapped: from 179.99, the twelfth position lies at 180.0054, so the
  // distance check has to take the short way round.
  for (int i = 0; i < count; ++i) p.push_back(At(10.0 * i, 50, lon0 + 0.0014 * i, 1000 + 50.0 * i));
  return p;
}

std::string Details(const core::Error& err) {
  const errcodes::ErrorCode* code = errcodes::AsErrorCode(err);
  if (code == nullptr) return "not a record: " + err.Text();
  EXPECT_EQ(code->StatusCode, 400);
  EXPECT_EQ(code->Message, "invalid parameter");
  return code->Details;
}

TEST(CleanTest, SortsAndSettlesPositionsAtOneInstant) {
  const std::vector<Position> s = Straight(4);
  const Position elsewhere = At(10, 50.001, 10.0014, 1050);  // at s[1]'s time, 111 m north
  // The stable sort keeps the given order within an instant: s[1], elsewhere, s[1], s[1]. The
  // first is kept, elsewhere differs and becomes an outlier, and the two copies are duplicates.
  // Were elsewhere given first, it would be the one kept.
  const core::Result<Cleaned> c = Clean({s[3], s[1], elsewhere, s[0], s[1], s[2], s[1]});
  ASSERT_TRUE(c.ok()) << Details(c.error());
  EXPECT_EQ(c->kept, s);
  EXPECT_EQ(c->duplicates, 2u);
  EXPECT_EQ(c->outliers, std::vector<Position>{elsewhere});
}

TEST(CleanTest, Spikes) {
  struct Case {
    const char* name;
    std::vector<Position> track;
    std::vector<size_t> outliers;  // indices into track, in time order
  };
  auto with = [](std::vector<size_t> at, double dlat, double dalt) {
    std::vector<Position> p = Straight(12);
    for (size_t i : at) {
      p[i].latitude += dlat;
      p[i].altitude += dalt;
    }
    return p;
  };
  // Position 6 is out of reach of 5, but the later ones vouch for it. As it is out of reach of 4
  // too, 5 is not taken for the spike and both sides of the jump are kept.
  auto moved_on = [] {
    std::vector<Position> p = Straight(12);
    for (size_t i = 6; i < p.size(); ++i) p[i].latitude += 1;  // 111 km in 10 s, and stays
    return p;
  };
  // At the end no later position can vote, and a 0 to 0 tie drops the newcomer. At the start,
  // position 1 wins the vote and, with only one position kept before it, that one is removed. The
  // jump within the allowance is 760 m plus the climb's 50: 810 m against 820.
  const Case cases[] = {
      {"clean track", Straight(12), {}},
      {"across the antimeridian", Straight(12, 179.99), {}},
      {"horizontal spike in the middle", with({5}, 0.2, 0), {5}},
      {"vertical spike in the middle", with({5}, 0, 2000), {5}},
      // 870 m up in 10 s is 87 m/s, over the allowance of 80·10 + 2·10 m.
      {"vertical spike just beyond the noise allowance", with({5}, 0, 830), {5}},
      {"vertical jump within the allowance", with({5}, 0, 760), {}},
      {"two spikes in a row", with({5, 6}, 0.3, 0), {5, 6}},
      {"spike at the start", with({0}, 0.3, 0), {0}},
      {"spike at the end", with({11}, 0, 3000), {11}},
      {"spikes at both ends and in the middle", with({0, 4, 11}, -0.5, 0), {0, 4, 11}},
      {"a jump the track stays at is no spike", moved_on(), {}},
      // 1.1 km off the line in 10 s and back is within 150 m/s each way, but no wind turns so.
      {"a reachable detour", with({5}, 0.01, 0), {5}},
      {"a bend within the wind's turning", with({5}, 0.003, 0), {}},
  };
  for (const Case& c : cases) {
    const core::Result<Cleaned> r = Clean(c.track);
    ASSERT_TRUE(r.ok()) << c.name << ": " << Details(r.error());
    std::vector<Position> want_kept, want_outliers;
    for (size_t i = 0; i < c.track.size(); ++i) {
      // The tracks are already in time order, so collecting by index gives both lists in the order
      // Clean returns.
      const bool outlier = std::find(c.outliers.begin(), c.outliers.end(), i) != c.outliers.end();
      (outlier ? want_outliers : want_kept).push_back(c.track[i]);
    }
    EXPECT_EQ(r->kept, want_kept) << c.name;
    EXPECT_EQ(r->outliers, want_outliers) << c.name;
    EXPECT_EQ(r->duplicates, 0u) << c.name;
  }
}

TEST(CleanTest, Errors) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Replaces the time as well as the place, so a bad position can sort elsewhere than its index.
  auto with = [](size_t at, Position p) {
    std::vector<Position> track = Straight(5);
    track[at] = p;
    return track;
  };
  struct Case {
    std::vector<Position> track;
    const char* want;
  };
  // The check for no time span needs at least two positions, so empty and single tracks get the
  // other message. For the pair 111 km apart, neither has later positions to vote for it; the tie
  // drops the second and leaves one. Range checks run before sorting, which keeps the given index,
  // and are written so that NaN fails them.
  const Case cases[] = {
      {{}, "track: fewer than 2 usable positions"},
      {Straight(1), "track: fewer than 2 usable positions"},
      {{At(0, 50, 10, 1000), At(0, 50, 10, 1000)}, "track: the positions span no time"},
      {{At(0, 50, 10, 1000), At(0, 51, 10, 1000)}, "track: the positions span no time"},
      // Neither of two positions too far apart for their interval can be told the spike.
      {{At(0, 50, 10, 1000), At(10, 51, 10, 1000)}, "track: fewer than 2 usable positions"},
      // Named by their place in the track as given, not in time order.
      {with(3, At(-5, 90.5, 10, 1000)), "track: point 3: latitude out of range"},
      {with(2, At(25, -91, 10, 1000)), "track: point 2: latitude out of range"},
      {with(1, At(25, kNaN, 10, 1000)), "track: point 1: latitude out of range"},
      {with(4, At(25, 50, kInf, 1000)), "track: point 4: longitude must be a finite number"},
      {with(0, At(25, 50, 10, 60001)), "track: point 0: altitude out of range"},
      {with(0, At(25, 50, 10, -501)), "track: point 0: altitude out of range"},
      {with(0, At(25, 50, 10, kNaN)), "track: point 0: altitude out of range"},
  };
  for (const Case& c : cases) {
    const core::Result<Cleaned> r = Clean(c.track);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(Details(r.error()), c.want);
  }
  // The bounds themselves are in range.
  EXPECT_TRUE(Clean({At(0, -90, 0, -500), At(1e6, 90, 1e6, 60000)}).ok());
}

}  // namespace
}  // namespace velmora::track
