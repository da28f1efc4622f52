#pragma once
// Seeded random numbers for ensembles: the same seed and stream give the same sequence on every
// compiler, standard library and machine, so that an ensemble can be repeated from its seed. The
// standard library's distributions are not used because their algorithms are left to each
// library (libstdc++ and libc++ draw different normals from the same engine); the sequences here
// are fixed by this code alone and change only when it does, which the tests' golden numbers
// catch.
//
// The engine is xoshiro256** with its state filled by SplitMix64 from (seed, stream). Next and
// Uniform are exact integer arithmetic and hence bit-identical everywhere; Normal and
// TruncatedNormal also use std::log and std::sqrt (the polar method, no trigonometry), where
// sqrt is correctly rounded by IEEE 754 and log agrees to the last bit on the usual libraries.
//
// A Random is a small value type: cheap to copy (a copy continues the same sequence
// independently), not safe for concurrent use; give each thread or ensemble member its own.

#include <cstdint>
#include <string_view>

namespace velmora::spread {

class Random {
 public:
  // The sequence of stream number `stream` (an ensemble member's index) under `seed`. Different
  // streams of one seed, and different seeds, give unrelated sequences.
  Random(uint64_t seed, uint64_t stream);

  // The next 64 random bits.
  uint64_t Next();
  // Uniform in [0, 1): the top 53 bits of Next() as a fraction, so every value is a multiple of
  // 2^-53.
  double Uniform();
  // A standard normal deviate (mean 0, standard deviation 1).
  double Normal();
  // A normal deviate of the given mean and standard deviation restricted to [lo, hi] (either may
  // be infinite), drawn by rejection. Where the interval holds so little of the distribution
  // that 100 draws all miss, the mean clamped into [lo, hi] is returned instead; so is the mean
  // (clamped) when sd is 0. NaN when an argument is NaN, mean or sd is infinite, sd < 0 or
  // lo > hi.
  double TruncatedNormal(double mean, double sd, double lo, double hi);

 private:
  uint64_t s_[4];
  // The polar method makes normals in pairs; the second waits here for the next call.
  double spare_ = 0;
  bool has_spare_ = false;
};

// The largest value SeedOf returns, 2^53 - 1: every seed it makes is an integer that a JSON
// number (an IEEE double) holds exactly.
inline constexpr uint64_t kMaxSeed = (uint64_t{1} << 53) - 1;

// A default seed derived from text (a request's canonical form): the 64-bit FNV-1a hash of its
// bytes with the top 11 bits cleared, in [0, kMaxSeed].
uint64_t SeedOf(std::string_view text);

}  // namespace velmora::spread
