#include "internal/pkg/spread/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velmora::spread {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ensembles are repeated from their seed on other machines and after upgrades: these numbers
// must only change together with a deliberate change of the generator.
TEST(RandomTest, FixedSeedGivesTheSameSequenceEverywhere) {
  Random bits(42, 0);
  EXPECT_EQ(bits.Next(), 0x9decee091fd40470ULL);
  EXPECT_EQ(bits.Next(), 0xed0f13ae6a7f8f77ULL);
  EXPECT_EQ(bits.Next(), 0x01acef379802af21ULL);

  Random uniform(42, 7);
  EXPECT_EQ(uniform.Uniform(), 0.4120548016810941);
  EXPECT_EQ(uniform.Uniform(), 0.53631216368378731);
  EXPECT_EQ(uniform.Uniform(), 0.2992626690171124);

  // Through std::log and std::sqrt, which a library may round differently in the last bit.
  Random normal(2024, 3);
  for (const double expected :
       {0.86949671549029861, 0.87338995023632759, 0.56450431372825471, 2.323203789842653}) {
    EXPECT_NEAR(normal.Normal(), expected, 1e-14);
  }
}

TEST(RandomTest, StreamsAndSeedsGiveUnrelatedSequences) {
  Random a(42, 0), b(42, 1), c(43, 0);
  int equal_ab = 0, equal_ac = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t x = a.Next();
    equal_ab += x == b.Next();
    equal_ac += x == c.Next();
  }
  EXPECT_EQ(equal_ab, 0);
  EXPECT_EQ(equal_ac, 0);

  // Neighbouring streams are not shifted copies of one another.
  Random s0(7, 0), s1(7, 1);
  const uint64_t first1 = s1.Next();
  for (int i = 0; i < 1000; ++i) EXPECT_NE(s0.Next(), first1);

  // A copy goes on with the same numbers, spare normal included.
  Random original(5, 5);
  original.Normal();
  Random copy = original;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(original.Normal(), copy.Normal());
}

TEST(RandomTest, DistributionsHaveTheirMoments) {
  Random r(1, 2);
  constexpr int kCount = 200000;
  double sum = 0, squares = 0, uniform_sum = 0;
  int beyond_two = 0;
  for (int i = 0; i < kCount; ++i) {
    const double u = r.Uniform();
    ASSERT_TRUE(u >= 0 && u < 1) << u;
    uniform_sum += u;
    const double z = r.Normal();
    sum += z;
    squares += z * z;
    beyond_two += std::abs(z) > 2;
  }
  EXPECT_NEAR(uniform_sum / kCount, 0.5, 0.005);
  const double mean = sum / kCount;
  EXPECT_NEAR(mean, 0, 0.01);
  EXPECT_NEAR(squares / kCount - mean * mean, 1, 0.01);
  // The tails too: P(|Z| > 2) = 4.55 %.
  EXPECT_NEAR(static_cast<double>(beyond_two) / kCount, 0.0455, 0.002);
}

TEST(RandomTest, TruncatedNormalStaysWithinItsBounds) {
  struct Case {
    const char* name;
    double mean, sd, lo, hi;
  };
  const Case cases[] = {
      {"both bounds", 5, 2, 4, 7},     {"lower only", 0, 1, 0.5, kInf},
      {"upper only", 0, 1, -kInf, -1}, {"unbounded", 3, 1, -kInf, kInf},
      {"mean outside", 10, 1, 0, 9},
  };
  for (const Case& c : cases) {
    Random r(9, 0);
    double sum = 0;
    for (int i = 0; i < 2000; ++i) {
      const double x = r.TruncatedNormal(c.mean, c.sd, c.lo, c.hi);
      ASSERT_TRUE(x >= c.lo && x <= c.hi) << c.name << ": " << x;
      sum += x;
    }
    if (c.lo == -kInf && c.hi == kInf) {
      EXPECT_NEAR(sum / 2000, c.mean, 0.1) << c.name;
    }
  }
}

TEST(RandomTest, TruncatedNormalDegenerateAndInvalidArguments) {
  struct Case {
    const char* name;
    double mean, sd, lo, hi;
    double expected;  // NaN: expect NaN
  };
  const Case cases[] = {
      {"no spread", 3, 0, 0, 10, 3},
      {"no spread, mean above", 30, 0, 0, 10, 10},
      {"point interval", 0, 1, 2, 2, 2},
      // 50 sd away: rejection cannot hit it, the clamped mean stands in.
      {"far tail", 0, 1, 50, kInf, 50},
      {"lo above hi", 0, 1, 2, 1, kNaN},
      {"negative sd", 0, -1, -1, 1, kNaN},
      {"NaN mean", kNaN, 1, -1, 1, kNaN},
      {"infinite sd", 0, kInf, -1, 1, kNaN},
      {"NaN bound", 0, 1, kNaN, 1, kNaN},
  };
  for (const Case& c : cases) {
    Random r(3, 3);
    const double x = r.TruncatedNormal(c.mean, c.sd, c.lo, c.hi);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(x)) << c.name << ": " << x;
    } else {
      EXPECT_EQ(x, c.expected) << c.name;
    }
  }
}

TEST(SeedOfTest, IsFnv1aReducedToAJsonSafeInteger) {
  // FNV-1a 64 of "" is its offset basis 0xcbf29ce484222325, of "a" 0xaf63dc4c8601ec8c; the top
  // 11 bits go.
  EXPECT_EQ(SeedOf(""), 0xcbf29ce484222325ULL & kMaxSeed);
  EXPECT_EQ(SeedOf("a"), 0xaf63dc4c8601ec8cULL & kMaxSeed);
  EXPECT_EQ(kMaxSeed, 9007199254740991ULL);
  const std::string request = R"({"launch":{"lat":52.1,"lon":0.3},"members":50})";
  EXPECT_NE(SeedOf(request), SeedOf(request + " "));
  for (const std::string text : {"x", "ensemble", "\xff\xfe", "a much longer request text"}) {
    const uint64_t seed = SeedOf(text);
    EXPECT_LE(seed, kMaxSeed) << text;
    // Exactly representable as a double, as a JSON integer must be.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(seed)), seed) << text;
  }
}

}  // namespace
}  // namespace velmora::spread
