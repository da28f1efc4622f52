#pragma once
// Reading the unsigned big-endian integers that GRIB2 sections are made of.
//
// Pure; safe from any thread.

#include <cstddef>
#include <cstdint>

namespace velmora::grib::decode::detail {

// The n octets at p (n <= 8) as one unsigned big-endian integer; the caller keeps p[0 .. n) in
// bounds.
inline uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace velmora::grib::decode::detail
