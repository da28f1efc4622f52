#include "internal/pkg/grib/decode/field_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "internal/pkg/grib/decode/detail/big_endian.h"

namespace velmora::grib::decode {
namespace {

// The walker reads a few octets at a time, mostly close together (the sections of a field but
// its data); one buffer of the source keeps that to about one read per field.
class Window {
 public:
  static constexpr size_t kSize = 4096;

  explicit Window(const ByteSource& source) : source_(source), size_(source.size()) {}

  // The n bytes at offset (n <= kSize), valid until the next call; nullptr when the source ends
  // before offset + n or cannot be read.
  const unsigned char* At(uint64_t offset, size_t n) {
    if (n > kSize || offset > size_ || n > size_ - offset) return nullptr;
    if (offset >= start_ && offset - start_ <= filled_ && n <= filled_ - (offset - start_)) {
      return buf_.data() + (offset - start_);
    }
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kSize, size_ - offset));
    filled_ = 0;
    if (source_.ReadAt(offset, buf_.data(), len)) return nullptr;
    start_ = offset;
    filled_ = len;
    return buf_.data();
  }

 private:
  const ByteSource& source_;
  const uint64_t size_;
  std::array<unsigned char, kSize> buf_{};
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// The head of one section: its length and number, with the first `need` octets readable.
struct Section {
  uint64_t offset = 0;
  uint64_t length = 0;
  int number = 0;
};

// The section at offset, which must end by end (where the message's "7777" starts) and be at
// least need octets long (need >= 5); nullopt otherwise.
std::optional<Section> SectionAt(Window& w, uint64_t offset, uint64_t end, size_t need) {
  if (offset > end || end - offset < need) return std::nullopt;
  const unsigned char* h = w.At(offset, 5);
  if (h == nullptr) return std::nullopt;
  Section s{offset, detail::BigEndian(h, 4), h[4]};
  if (s.length < need || s.length > end - offset) return std::nullopt;
  return s;
}

}  // namespace

core::Error MemoryBytes::ReadAt(uint64_t offset, void* out, size_t n) const {
  if (offset > size_ || n > size_ - offset) return core::New("read past the end of the bytes");
  std::memcpy(out, data_ + offset, n);
  return {};
}

FieldWalk WalkFields(const ByteSource& source) {
  FieldWalk walk;
  Window w(source);
  const uint64_t size = source.size();
  int64_t position = 0;
  for (uint64_t at = 0; at < size;) {
    const unsigned char* s0 = w.At(at, 16);
    if (s0 == nullptr || std::memcmp(s0, "GRIB", 4) != 0 || s0[7] != 2) return {};
    FieldLayout proto;
    std::memcpy(proto.indicator, s0, 16);
    const uint64_t total = detail::BigEndian(s0 + 8, 8);
    if (total < 16 + 4 || total > size - at) return {};
    const uint64_t end = at + total - 4;
    const unsigned char* s8 = w.At(end, 4);
    if (s8 == nullptr || std::memcmp(s8, "7777", 4) != 0) return {};

    // Section 1, the reference time in octets 13 to 19.
    auto s1 = SectionAt(w, at + 16, end, 21);
    if (!s1 || s1->number != 1) return {};
    const unsigned char* id = w.At(s1->offset, 21);
    if (id == nullptr) return {};
    proto.date[0] = static_cast<int64_t>(detail::BigEndian(id + 12, 2));
    for (size_t i = 1; i < 6; ++i) proto.date[i] = id[13 + i];
    uint64_t p = s1->offset + s1->length;

    // An optional section 2, then section 3 with the number of data points in octets 7 to 10.
    auto s2 = SectionAt(w, p, end, 5);
    if (s2 && s2->number == 2) p += s2->length;
    auto s3 = SectionAt(w, p, end, 14);
    if (!s3 || s3->number != 3) return {};
    const unsigned char* grid = w.At(s3->offset, 14);
    if (grid == nullptr) return {};
    const uint64_t points = detail::BigEndian(grid + 6, 4);
    p = s3->offset + s3->length;
    proto.header = {at + 16, p - (at + 16)};

    // Groups of sections 4 to 7, one field each. "Bitmap defined before" is taken to mean the
    // bitmap of the field just before; any other arrangement leaves the field without a count.
    Extent last_bitmap;
    bool have_bitmap = false;
    do {
      FieldLayout f = proto;
      auto s4 = SectionAt(w, p, end, 9);
      if (!s4 || s4->number != 4) return {};
      const unsigned char* pd = w.At(s4->offset, 9);
      if (pd == nullptr) return {};
      f.pdt = static_cast<int64_t>(detail::BigEndian(pd + 7, 2));
      if (f.pdt == 0) {
        // Template 4.0 is 34 octets; ecCodes would not read a shorter one either.
        if (s4->length < 34) return {};
        const unsigned char* t = w.At(s4->offset, 28);
        if (t == nullptr) return {};
        f.category = t[9];
        f.number = t[10];
        f.surface_type = t[22];
        f.surface_value = static_cast<int64_t>(detail::BigEndian(t + 24, 4));
      }
      auto s5 = SectionAt(w, s4->offset + s4->length, end, 11);
      if (!s5 || s5->number != 5) return {};
      const unsigned char* rep = w.At(s5->offset, 11);
      if (rep == nullptr) return {};
      const uint64_t packed = detail::BigEndian(rep + 5, 4);
      auto s6 = SectionAt(w, s5->offset + s5->length, end, 6);
      if (!s6 || s6->number != 6) return {};
      const unsigned char* bm = w.At(s6->offset, 6);
      if (bm == nullptr) return {};
      const int indicator = bm[5];
      auto s7 = SectionAt(w, s6->offset + s6->length, end, 5);
      if (!s7 || s7->number != 7) return {};

      f.product = {s4->offset, s4->length + s5->length};
      f.bitmap = {s6->offset, s6->length};
      f.data = {s7->offset, s7->length};
      const bool full_bitmap = s6->length == 6 + (points + 7) / 8;
      if (indicator == 255) {
        if (packed == points) f.count = static_cast<int64_t>(points);
        have_bitmap = false;
      } else if (indicator == 0) {
        if (full_bitmap) f.count = static_cast<int64_t>(points);
        last_bitmap = f.bitmap;
        have_bitmap = true;
      } else if (indicator == 254 && have_bitmap && s6->length == 6) {
        f.bitmap = last_bitmap;
        if (f.bitmap.length == 6 + (points + 7) / 8) f.count = static_cast<int64_t>(points);
      } else {
        have_bitmap = false;
      }
      f.position = ++position;
      walk.fields.push_back(f);
      p = s7->offset + s7->length;
    } while (p < end);
    at = end + 4;
  }
  walk.plain = true;
  return walk;
}

core::Error BuildFieldMessage(const ByteSource& source, const FieldLayout& f,
                              std::vector<unsigned char>& out) {
  const uint64_t total = f.MessageLength();
  out.resize(static_cast<size_t>(total));
  unsigned char* dst = out.data();
  std::memcpy(dst, f.indicator, 8);
  for (int i = 0; i < 8; ++i) dst[8 + i] = static_cast<unsigned char>(total >> (56 - 8 * i));
  size_t at = 16;
  // Adjacent ranges are read in one go: a field with a bitmap of its own is one read after the
  // header.
  const Extent parts[] = {f.header, f.product, f.bitmap, f.data};
  for (size_t i = 0; i < std::size(parts);) {
    Extent r = parts[i++];
    while (i < std::size(parts) && parts[i].offset == r.offset + r.length) {
      r.length += parts[i++].length;
    }
    if (core::Error err = source.ReadAt(r.offset, dst + at, static_cast<size_t>(r.length))) {
      return err;
    }
    at += static_cast<size_t>(r.length);
  }
  std::memcpy(dst + at, "7777", 4);
  return {};
}

}  // namespace velmora::grib::decode
