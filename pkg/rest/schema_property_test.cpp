// Randomized checks of the JSON codec: written records read back unchanged, and arbitrary
// damage to valid bodies never breaks the reader (run under the sanitizers to make that mean
// something).

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/rest/json_reader.h"
#include "pkg/rest/schema.h"

namespace velmora::rest {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// record and outside the unnamed one below. A failed comparison then prints the record as JSON.
void PrintTo(const PredictionParameters& p, std::ostream* os) { *os << p.MarshalJSON(); }

namespace {

using namespace std::chrono;

// Source of random records and edits. Its methods draw from one seeded engine, so a run can be
// repeated, and an added or removed draw changes the values that follow it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // n must be at least 1: for 0, n - 1 wraps round to the largest uint64_t.
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool Coin() { return Below(2) == 0; }

  double Finite() {
    switch (Below(5)) {
      case 0:  // any finite bit pattern: subnormals, huge and tiny magnitudes
        for (;;) {
          const double v = std::bit_cast<double>(rng_());
          // Infinities and NaN are drawn again, since JSON has no number for them.
          if (std::isfinite(v)) return v;
        }
      case 1:
        // The random shift of 0 to 63 bits spreads the integers over all magnitudes; a shift of 63
        // leaves 0 or -1.
        return static_cast<double>(static_cast<int64_t>(rng_()) >> Below(64));
      case 2:
        // Thousandths from -1000 to 1000: a draw of 0 gives -1000, 1000001 gives 0.001.
        return (static_cast<double>(Below(2000001)) - 1000000) / 1000;
      case 3:
        return Coin() ? 0.0 : -0.0;
      default:
        // The shift leaves 53 bits, which a double holds exactly, scaled by a power of two from
        // -150 to 49.
        return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(Below(200)) - 150);
    }
  }

  core::DateTime DateTime() {
    // Whole seconds (the writer drops fractions) at any local time from 0000-01-01 to 9999-12-31;
    // offsets in whole minutes.
    const int64_t lo = -62167219200, hi = 253402300799;
    const int64_t local = lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1)));
    // Below(2161) gives 0 to 2160; less 1080 and times 60 that is -64800 to 64800 seconds, or 18
    // hours either way.
    const int32_t offset = (static_cast<int32_t>(Below(2 * 18 * 60 + 1)) - 18 * 60) * 60;
    // The range was drawn for local time, so the offset is taken off to get the instant. That
    // keeps the written year within four digits.
    return {local - offset, 0, offset};
  }

  std::string Text() {
    // The view ends at the first zero byte of a literal, so NUL is left to the other branch, which
    // draws from all 256 byte values.
    static constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t\x01\x1f <>&abcXYZ019\x7f";
    std::string s;
    const size_t n = Below(12);
    for (size_t i = 0; i < n; ++i) {
      if (Coin()) {
        s.push_back(kBytes[Below(kBytes.size())]);
      } else {
        s.push_back(static_cast<char>(Below(256)));
      }
    }
    return s;
  }

  template <class E>
  E TextEnum() {
    // One text in four is arbitrary, because values outside the known ones have to survive the
    // round trip too.
    if (Below(4) == 0) return E::FromText(Text());
    return E::FromText(E::kTexts[Below(E::kTexts.size())]);
  }

  PredictionParameters Parameters() {
    PredictionParameters p;
    auto maybe = [&](auto& opt, auto make) {
      if (Coin()) opt.SetTo(make());
    };
    auto num = [&] { return Finite(); };
    auto dt = [&] { return DateTime(); };
    maybe(p.LaunchLatitude, num);
    maybe(p.LaunchLongitude, num);
    maybe(p.LaunchDatetime, dt);
    maybe(p.LaunchAltitude, num);
    maybe(p.Profile, [&] { return TextEnum<PredictionParametersProfile>(); });
    maybe(p.AscentRate, num);
    maybe(p.BurstAltitude, num);
    maybe(p.DescentRate, num);
    maybe(p.FloatAltitude, num);
    maybe(p.StopDatetime, dt);
    maybe(p.AscentCurve, [&] { return Text(); });
    maybe(p.DescentCurve, [&] { return Text(); });
    maybe(p.Interpolate, [&] { return Coin(); });
    maybe(p.Format, [&] { return TextEnum<PredictionParametersFormat>(); });
    maybe(p.Dataset, dt);
    return p;
  }

  // One random edit of a body.
  void Mutate(std::string& s) {
    static constexpr std::string_view kTokens = "{}[]\",:\\0123456789-+.eEntrfalsu \n";
    // at is 0 for an empty body; the edits that read or erase a byte check for that, while
    // inserting or resizing at 0 is valid.
    const size_t at = s.empty() ? 0 : Below(s.size());
    switch (Below(6)) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(Below(256));
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kTokens[Below(kTokens.size())]);
        break;
      case 2:
        if (!s.empty()) s.erase(at, 1);
        break;
      case 3:
        s.resize(at);
        break;
      case 4:
        // substr makes a copy, so a piece of 1 up to size - at bytes can be inserted into the
        // string it came from.
        if (!s.empty()) s.insert(at, s.substr(at, Below(s.size() - at) + 1));
        break;
      default:
        // Up to 19999 open brackets in a row test how the reader copes with deep nesting.
        s.insert(at, std::string(Below(20000), Coin() ? '[' : '{'));
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Reading fills in these two members when the body lacks them, so the expected record needs them
// as well.
PredictionParameters WithDefaults(PredictionParameters p) {
  if (!p.Interpolate.Set) p.Interpolate.SetTo(false);
  if (!p.Format.Set) p.Format.SetTo(PredictionParametersFormat::kJSON);
  return p;
}

TEST(PropertyTest, ParametersRoundTrip) {
  Gen gen(20240501);
  for (int i = 0; i < 3000; ++i) {
    const PredictionParameters p = gen.Parameters();
    const std::string json = p.MarshalJSON();
    PredictionParameters back;
    const core::Error err = back.UnmarshalJSON(json);
    ASSERT_FALSE(err) << json << ": " << err.Text();
    ASSERT_EQ(back, WithDefaults(p)) << json;
    // The texts are compared too, because == on doubles takes -0.0 and 0.0 as equal.
    ASSERT_EQ(back.MarshalJSON(), WithDefaults(p).MarshalJSON());
  }
}

TEST(PropertyTest, MutatedBodiesNeverBreakTheReader) {
  Gen gen(7);
  std::vector<std::string> seeds = {
      R"({"launch_latitude":52.2135,"launch_longitude":0.0964,"launch_datetime":"2024-05-01T12:00:00Z",)"
      R"("ascent_rate":5,"burst_altitude":30000,"descent_rate":5,"profile":"standard_profile",)"
      R"("extra":{"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00"]}})",
      R"({"metadata":{"complete_datetime":"2024-05-01T12:00:00Z","start_datetime":"2024-05-01T12:00:00.5+01:00"},)"
      R"("prediction":[{"stage":"ascent","trajectory":[{"lat":1},{}]},{"stage":"descent","trajectory":[]}]})",
      R"({"message":"not implemented","details":"please wait"})",
  };
  for (int i = 0; i < 20; ++i) seeds.push_back(gen.Parameters().MarshalJSON());

  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body = seeds[gen.Below(seeds.size())];
    const int edits = static_cast<int>(gen.Below(4)) + 1;
    for (int e = 0; e < edits; ++e) gen.Mutate(body);

    PredictionParameters p;
    // The returned error is false on success, so this branch handles the bodies that were read.
    if (!p.UnmarshalJSON(body)) {
      // Whatever was read is a record the writer can express and the reader reads back.
      ++decoded;
      PredictionParameters again;
      ASSERT_FALSE(again.UnmarshalJSON(p.MarshalJSON())) << body;
      ASSERT_EQ(again, p) << body;
    }
    // The body goes to the other readers whatever record it began as. Their results are ignored;
    // what counts is that they return.
    PredictionResult r;
    (void)r.UnmarshalJSON(body);
    Error er;
    (void)er.UnmarshalJSON(body);
    JsonReader skip(body);
    (void)skip.Skip();
  }
  // The mix of edits leaves a good share of bodies readable, so both paths were exercised.
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace velmora::rest
