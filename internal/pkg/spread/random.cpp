#include "internal/pkg/spread/random.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::spread {
namespace {

// SplitMix64's output function: a bijection of 64-bit words that spreads every input bit over
// the whole output.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random(uint64_t seed, uint64_t stream) {
  // The stream enters through a bijection of the mixed seed, so for one seed every stream starts
  // SplitMix64 at a different point; consecutive members (0, 1, 2, ...) end up far apart.
  uint64_t x = Mix(Mix(seed) ^ (stream * kGolden + 1));
  for (uint64_t& word : s_) {
    x += kGolden;
    word = Mix(x);
  }
  // An all-zero state would repeat zeros forever; SplitMix64 cannot produce four zero words in a
  // row, but the guard costs nothing.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = kGolden;
}

uint64_t Random::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

double Random::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double Random::Normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Marsaglia's polar method: a point uniform in the unit disc (s in (0, 1)) gives two
  // independent normals u·m and v·m with m = sqrt(-2 ln s / s).
  for (;;) {
    const double u = 2 * Uniform() - 1;
    const double v = 2 * Uniform() - 1;
    const double s = u * u + v * v;
    if (s >= 1 || s == 0) continue;
    const double m = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * m;
    has_spare_ = true;
    return u * m;
  }
}

double Random::TruncatedNormal(double mean, double sd, double lo, double hi) {
  if (!std::isfinite(mean) || !std::isfinite(sd) || sd < 0 || std::isnan(lo) || std::isnan(hi) ||
      lo > hi) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double clamped = std::clamp(mean, lo, hi);
  if (sd == 0) return clamped;
  // A hundred misses mean the interval holds under about 1 % of the distribution (or far less):
  // rather than loop on, take the nearest admissible value to the mean.
  for (int tries = 0; tries < 100; ++tries) {
    const double x = mean + sd * Normal();
    if (x >= lo && x <= hi) return x;
  }
  return clamped;
}

uint64_t SeedOf(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h & kMaxSeed;
}

}  // namespace velmora::spread
