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
uint64_t PaddedOctets(uint64_t count, unsigned bits) { return (count * bits + 7) / 8; }

// Reads unsigned integers of up to kMaxBits bits, most significant bit first, from a run of
// octets. A read that would pass the end of the run fails and leaves the reader where it was.
class BitReader {
 public:
  BitReader(const unsigned char* data, uint64_t octets) : data_(data), limit_(octets * 8) {}

  bool Read(unsigned bits, uint32_t& out) {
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

core::Error Fault(const std::string& what) { return core::New("complex packing: " + what); }

std::string Str(uint64_t v) { return std::to_string(v); }

// One field: its section 5 (s5, len5 octets) and section 7 (s7, len7 octets).
core::Error CheckField(const unsigned char* s5, uint64_t len5, const unsigned char* s7,
                       uint64_t len7, uint64_t max_values) {
  if (len5 < 11) return Fault("section 5 of " + Str(len5) + " octets");
  const uint64_t tmpl = BigEndian(s5 + 9, 2);
  if (tmpl != 2 && tmpl != 3) return {};
  const uint64_t need5 = tmpl == 2 ? 47 : 49;
  if (len5 < need5) {
    return Fault("section 5 of " + Str(len5) + " octets, template 5." + Str(tmpl) + " needs " +
                 Str(need5));
  }
  const uint64_t values = BigEndian(s5 + 5, 4);
  const unsigned ref_bits = s5[19];
  const uint64_t groups = BigEndian(s5 + 31, 4);
  const unsigned width_ref = s5[35];
  const unsigned width_bits = s5[36];
  const uint64_t length_ref = BigEndian(s5 + 37, 4);
  const unsigned length_increment = s5[41];
  const uint64_t last_length = BigEndian(s5 + 42, 4);
  const unsigned length_bits = s5[46];

  // Spatial differencing puts the first values and the minimum of the differences, each of the
  // same number of octets, before the group descriptors. ecCodes writes order 0 without them when
  // a field is only given this packing.
  uint64_t extra = 0;
  if (tmpl == 3) {
    const unsigned order = s5[47];
    const unsigned octets = s5[48];
    if (order > 2 || (order == 0 && octets != 0)) {
      return Fault("order of spatial differencing " + Str(order) + " with " + Str(octets) +
                   " octets of extra descriptors");
    }
    if (octets > 4) return Fault(Str(octets) + " octets for each extra descriptor");
    extra = order == 0 ? 0 : (order + 1) * octets;
  }
  if (len7 < 5 || extra > len7 - 5) {
    return Fault("extra descriptors need " + Str(extra) + " octets, section 7 holds " +
                 Str(len7 < 5 ? 0 : len7 - 5));
  }
  if (values > max_values) {
    return Fault(Str(values) + " values packed, more than the field's " + Str(max_values));
  }
  for (const auto& [what, bits] : {std::pair<const char*, unsigned>{"group reference", ref_bits},
                                   {"group width", width_bits},
                                   {"scaled group length", length_bits}}) {
    if (bits > kMaxBits) return Fault(Str(bits) + " bits for each " + what);
  }
  // A constant field has no groups at all (g2c writes it so); nothing of section 7 is unpacked.
  if (groups == 0 && ref_bits == 0) return {};
  if (groups > values) return Fault(Str(groups) + " groups for " + Str(values) + " values");

  const uint64_t refs_at = 5 + extra;
  const uint64_t widths_at = refs_at + PaddedOctets(groups, ref_bits);
  const uint64_t lengths_at = widths_at + PaddedOctets(groups, width_bits);
  const uint64_t packed_at = lengths_at + PaddedOctets(groups, length_bits);
  if (packed_at > len7) {
    return Fault(Str(groups) + " groups need " + Str(packed_at) +
                 " octets of descriptors, section " + "7 holds " + Str(len7));
  }
  BitReader widths(s7 + widths_at, lengths_at - widths_at);
  BitReader lengths(s7 + lengths_at, packed_at - lengths_at);
  uint64_t total = 0;        // values in the groups so far, at most `values`
  uint64_t packed_bits = 0;  // at most kMaxBits * `values`
  for (uint64_t g = 0; g < groups; ++g) {
    uint32_t w = 0;
    uint32_t l = 0;
    if (!widths.Read(width_bits, w) || !lengths.Read(length_bits, l)) {
      return Fault("group " + Str(g + 1) + " runs past its descriptors");
    }
    const uint64_t width = uint64_t{width_ref} + w;
    if (width > kMaxBits) return Fault("group " + Str(g + 1) + " is " + Str(width) + " bits wide");
    // The last group's true length stands in section 5; its scaled length is not used.
    const uint64_t length =
        g + 1 == groups ? last_length : length_ref + uint64_t{length_increment} * l;
    if (length > values - total) {
      return Fault("group lengths add up to more than the " + Str(values) + " values packed");
    }
    total += length;
    packed_bits += width * length;
  }
  if (total != values) {
    return Fault("group lengths add up to " + Str(total) + ", not the " + Str(values) +
                 " values packed");
  }
  const uint64_t end = packed_at + (packed_bits + 7) / 8;
  if (end > len7) {
    return Fault("the groups' values need " + Str(end) + " octets, section 7 holds " + Str(len7));
  }
  return {};
}

}  // namespace

core::Error CheckComplexPacking(const unsigned char* msg, size_t size, uint64_t max_values) {
  if (size < 16 + 4 || std::memcmp(msg, "GRIB", 4) != 0 || msg[7] != 2) {
    return core::New("complex packing: not a GRIB2 message");
  }
  // The sections end where the closing "7777" starts; a section length that merely reads "7777"
  // does not end the walk early.
  const uint64_t end = std::memcmp(msg + size - 4, "7777", 4) == 0 ? size - 4 : size;
  const unsigned char* s5 = nullptr;
  uint64_t len5 = 0;
  for (uint64_t at = 16; at < end;) {
    const uint64_t len = end - at >= 5 ? BigEndian(msg + at, 4) : 0;
    if (len < 5 || len > end - at) {
      return Fault("section at octet " + Str(at + 1) + " runs past the message");
    }
    if (msg[at + 4] == 5) {
      s5 = msg + at;
      len5 = len;
    } else if (msg[at + 4] == 7 && s5 != nullptr) {
      if (core::Error err = CheckField(s5, len5, msg + at, len, max_values)) return err;
    }
    at += len;
  }
  return {};
}

}  // namespace velmora::grib::decode::detail
