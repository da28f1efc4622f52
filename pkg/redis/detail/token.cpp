/*
 * Draws random bytes from the kernel and turns them into text that fits a Redis argument. NewToken
 * fills its buffer completely before it hands it to EncodeBase64URL, which keeps no state.
 */
#include "pkg/redis/detail/token.h"

#include <sys/random.h>

#include <cerrno>

#include "pkg/core/system.h"

namespace velmora::redis::detail {

std::string EncodeBase64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact length without padding: 16 bytes give (64 + 2) / 3 = 22.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending over their
    // neighbours. "foo" packs to 0x666f6f, whose six-bit groups 25, 38, 61, 47 read "Zm9v".
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives two characters, two give three; the missing low bits are zero, so "f"
  // ends in 'g' (32).
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

core::Result<std::string> NewToken() {
  unsigned char buf[kTokenBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    // Flags 0: block until the pool is initialised rather than hand out guessable tokens.
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::OSError("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

}  // namespace velmora::redis::detail
