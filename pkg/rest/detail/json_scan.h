#pragma once
// Byte scanning shared by the JSON reader and writer.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora::rest::detail {

// Bytes that end a plain run of string bytes: a quote, a backslash or a control byte. The reader
// stops there to unescape or fail, the writer to escape.
constexpr std::array<bool, 256> MakeStringStopTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}
inline constexpr std::array<bool, 256> kStringStop = MakeStringStopTable();

// The offset of the first byte at or after i that ends a plain run of string bytes, or s.size().
// Eight bytes at a time: in each mask below only the lowest flagged byte is exact, which is the
// one wanted.
inline size_t FindStringStop(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      const uint64_t q = v ^ (kOnes * '"');
      const uint64_t b = v ^ (kOnes * '\\');
      const uint64_t m =
          (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((v - kOnes * 0x20) & ~v)) & kHigh;
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
  }
  while (i < n && !kStringStop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace velmora::rest::detail
