#include "internal/pkg/grib/decode/detail/packing_check.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/pkg/grib/decode/detail/big_endian.h"

namespace velmora::grib::decode::detail {
namespace {

// Values in a complex-packed field are unpacked into integers of at most 32 bits (scaled values
// of single-precision data); wider counts cannot describe a sound field, and keeping them bounded
// keeps every shift and sum below well inside 64 bits.
constexpr unsigned kMaxBits = 32;

// The octets that count bits at `bits` each take, padded to a whole octet as every array of
// section 7 is. count < 2^32 and bits <= kMaxBits, so this cannot overflow.
uint64_t paddedOctets(uint64_t count, unsigned bits) { return (count * bits + 7) / 8; }

// Reads unsigned integers of up to kMaxBits bits, most significant bit first, from a run of
// octets. A read that would pass the end of the run fails and leaves the reader where it was.
class BitReader {
 public:
  BitReader(const unsigned char* data, uint64_t octets) : data_(data), limit_(octets * 8) {}

  bool read(unsigned bits, uint32_t& out) {
    if (bits > kMaxBits || bits > limit_ - pos_) return false;
    uint64_t v = 0;
    uint64_t p = pos_;
    for (unsigned left = bits; left > 0;) {
      const unsigned offset = static_cast<unsigned>(p % 8);
      const unsigned take = std::min(8 - offset, left);
      const unsigned octet = data_[p / 8];
      v = v << take | ((octet >> (8 - offset - take)) & ((1u << take) - 1));
      p += take;
      left -= take;
    }
    pos_ = p;
    out = static_cast<uint32_t>(v);
    return true;
  }

 private:
  const unsigned char* data_;
  uint64_t limit_;    // in bits
  uint64_t pos_ = 0;  // in bits, never past limit_
};

core::Error fault(const std::string& what) { return core::New("complex packing: " + what); }

std::string str(uint64_t v) { return std::to_string(v); }

// One field: its section 5 (s5, len5 octets) and section 7 (s7, len7 octets).
core::Error checkField(const unsigned char* s5, uint64_t len5, const unsigned char* s7,
                       uint64_t len7, uint64_t maxValues) {
  if (len5 < 11) return fault("section 5 of " + str(len5) + " octets");
  const uint64_t tmpl = bigEndian(s5 + 9, 2);
  if (tmpl != 2 && tmpl != 3) return {};
  const uint64_t need5 = tmpl == 2 ? 47 : 49;
  if (len5 < need5) {
    return fault("section 5 of " + str(len5) + " octets, template 5." + str(tmpl) + " needs " +
                 str(need5));
  }
  const uint64_t values = bigEndian(s5 + 5, 4);
  const unsigned refBits = s5[19];
  const uint64_t groups = bigEndian(s5 + 31, 4);
  const unsigned widthRef = s5[35];
  const unsigned widthBits = s5[36];
  const uint64_t lengthRef = bigEndian(s5 + 37, 4);
  const unsigned lengthIncrement = s5[41];
  const uint64_t lastLength = bigEndian(s5 + 42, 4);
  const unsigned lengthBits = s5[46];

  // Spatial differencing puts the first values and the minimum of the differences, each of the
  // same number of octets, before the group descriptors. ecCodes writes order 0 without them when
  // a field is only given this packing.
  uint64_t extra = 0;
  if (tmpl == 3) {
    const unsigned order = s5[47];
    const unsigned octets = s5[48];
    if (order > 2 || (order == 0 && octets != 0)) {
      return fault("order of spatial differencing " + str(order) + " with " + str(octets) +
                   " octets of extra descriptors");
    }
    if (octets > 4) return fault(str(octets) + " octets for each extra descriptor");
    extra = order == 0 ? 0 : (order + 1) * octets;
  }
  if (len7 < 5 || extra > len7 - 5) {
    return fault("extra descriptors need " + str(extra) + " octets, section 7 holds " +
                 str(len7 < 5 ? 0 : len7 - 5));
  }
  if (values > maxValues) {
    return fault(str(values) + " values packed, more than the field's " + str(maxValues));
  }
  for (const auto& [what, bits] : {std::pair<const char*, unsigned>{"group reference", refBits},
                                   {"group width", widthBits},
                                   {"scaled group length", lengthBits}}) {
    if (bits > kMaxBits) return fault(str(bits) + " bits for each " + what);
  }
  // A constant field has no groups at all (g2c writes it so); nothing of section 7 is unpacked.
  if (groups == 0 && refBits == 0) return {};
  if (groups > values) return fault(str(groups) + " groups for " + str(values) + " values");

  const uint64_t refsAt = 5 + extra;
  const uint64_t widthsAt = refsAt + paddedOctets(groups, refBits);
  const uint64_t lengthsAt = widthsAt + paddedOctets(groups, widthBits);
  const uint64_t packedAt = lengthsAt + paddedOctets(groups, lengthBits);
  if (packedAt > len7) {
    return fault(str(groups) + " groups need " + str(packedAt) +
                 " octets of descriptors, section " + "7 holds " + str(len7));
  }
  BitReader widths(s7 + widthsAt, lengthsAt - widthsAt);
  BitReader lengths(s7 + lengthsAt, packedAt - lengthsAt);
  uint64_t total = 0;       // values in the groups so far, at most `values`
  uint64_t packedBits = 0;  // at most kMaxBits * `values`
  for (uint64_t g = 0; g < groups; ++g) {
    uint32_t w = 0;
    uint32_t l = 0;
    if (!widths.read(widthBits, w) || !lengths.read(lengthBits, l)) {
      return fault("group " + str(g + 1) + " runs past its descriptors");
    }
    const uint64_t width = uint64_t{widthRef} + w;
    if (width > kMaxBits) return fault("group " + str(g + 1) + " is " + str(width) + " bits wide");
    // The last group's true length stands in section 5; its scaled length is not used.
    const uint64_t length =
        g + 1 == groups ? lastLength : lengthRef + uint64_t{lengthIncrement} * l;
    if (length > values - total) {
      return fault("group lengths add up to more than the " + str(values) + " values packed");
    }
    total += length;
    packedBits += width * length;
  }
  if (total != values) {
    return fault("group lengths add up to " + str(total) + ", not the " + str(values) +
                 " values packed");
  }
  const uint64_t end = packedAt + (packedBits + 7) / 8;
  if (end > len7) {
    return fault("the groups' values need " + str(end) + " octets, section 7 holds " + str(len7));
  }
  return {};
}

}  // namespace

core::Error checkComplexPacking(const unsigned char* msg, size_t size, uint64_t maxValues) {
  if (size < 16 + 4 || std::memcmp(msg, "GRIB", 4) != 0 || msg[7] != 2) {
    return core::New("complex packing: not a GRIB2 message");
  }
  // The sections end where the closing "7777" starts; a section length that merely reads "7777"
  // does not end the walk early.
  const uint64_t end = std::memcmp(msg + size - 4, "7777", 4) == 0 ? size - 4 : size;
  const unsigned char* s5 = nullptr;
  uint64_t len5 = 0;
  for (uint64_t at = 16; at < end;) {
    const uint64_t len = end - at >= 5 ? bigEndian(msg + at, 4) : 0;
    if (len < 5 || len > end - at) {
      return fault("section at octet " + str(at + 1) + " runs past the message");
    }
    if (msg[at + 4] == 5) {
      s5 = msg + at;
      len5 = len;
    } else if (msg[at + 4] == 7 && s5 != nullptr) {
      if (core::Error err = checkField(s5, len5, msg + at, len, maxValues)) return err;
    }
    at += len;
  }
  return {};
}

}  // namespace velmora::grib::decode::detail
