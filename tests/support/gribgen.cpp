/*
 * Builds GRIB2 messages with two independent encoders, reads them back through ecCodes, and
 * patches the reference time of finished bytes. Both encoders check the field's shape first, place
 * the grid from 90N, 0E at half-degree steps, and return the message as a string. The ecCodes path
 * sets keys on a handle in a fixed order; the g2c path appends sections to a raw buffer in the
 * order create, grid, fields, end. Failures come back as error values carrying the library's
 * message or code where there is one.
 */
#include "tests/support/gribgen.h"

#include <eccodes.h>

// g2c's header declares C functions without a linkage block of its own.
extern "C" {
#include <grib2.h>
}

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/core/system.h"

namespace velmora::support {
namespace {

core::Error EccodesError(const std::string& what, int code) {
  return core::New(what + ": " + codes_get_error_message(code));
}

// Ties the ecCodes handle to a scope, so the early error returns in the encoder and the breaks in
// the decoder release it too.
struct HandleDeleter {
  void operator()(codes_handle* h) const { codes_handle_delete(h); }
};
using Handle = std::unique_ptr<codes_handle, HandleDeleter>;

const char* EccodesPackingType(GribPacking packing) {
  switch (packing) {
    case GribPacking::kSimple:
      return "grid_simple";
    case GribPacking::kComplex:
      return "grid_complex";
    case GribPacking::kSpatialDifferencing:
      return "grid_complex_spatial_differencing";
  }
  // Reached only by a value outside the enumerators, which is then treated as simple packing.
  return "grid_simple";
}

// Both encoders call this before handing over the values, since the grid they declare and the
// number of values must agree. The default grid needs 720 * 361 = 259920 values. The signs are
// tested on their own because two negative sizes would multiply to a positive count.
core::Error CheckShape(const GribField& f) {
  if (f.ni <= 0 || f.nj <= 0 || static_cast<size_t>(f.ni * f.nj) != f.values.size()) {
    return core::New("grib fixture: " + std::to_string(f.values.size()) + " values for a " +
                     std::to_string(f.ni) + " x " + std::to_string(f.nj) + " grid");
  }
  return {};
}

// The calendar fields of t in UTC: year, month, day, hour, minute, second.
std::array<int64_t, 6> CalendarOf(core::TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still lands on the right day with a time
  // of day that is not negative. kFixtureReference gives 2025, 6, 22, 12, 0, 0.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{floor<seconds>(t - day)};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          tod.hours().count(),
          tod.minutes().count(),
          tod.seconds().count()};
}

// Micro-degrees of the grid's last latitude and longitude at 0.5 degree spacing from 90N, 0E.
int64_t LastLatMicro(const GribField& f) { return 90000000 - (f.nj - 1) * 500000; }
// With 720 points this is 719 * 500000 = 359500000, or 359.5E: the row stops one step short of
// repeating 0E. Likewise 361 rows end at -90000000, the South Pole.
int64_t LastLonMicro(const GribField& f) { return (f.ni - 1) * 500000; }

}  // namespace

// Starts from the ecCodes GRIB2 sample and overwrites its keys group by group: grid and template,
// coordinates, reference time, product, then values and packing. A key that cannot be set ends the
// work with an error naming that key.
core::Result<std::string> EncodeWithEccodes(const GribField& field, GribPacking packing) {
  if (auto err = CheckShape(field)) return err;
  Handle h(codes_grib_handle_new_from_samples(nullptr, "GRIB2"));
  if (!h) return core::New("grib fixture: no GRIB2 sample in ecCodes");
  codes_handle* hp = h.get();

  struct LongKey {
    const char* key;
    long value;
  };
  // The template number belongs in this first group because it decides which keys section 4 has,
  // and the product keys further down are written into that section.
  const LongKey grid[] = {
      {"Ni", static_cast<long>(field.ni)},
      {"Nj", static_cast<long>(field.nj)},
      {"jScansPositively", 0},
      {"productDefinitionTemplateNumber", static_cast<long>(field.pdt)},
  };
  for (const auto& k : grid) {
    if (int rc = codes_set_long(hp, k.key, k.value)) {
      return EccodesError(std::string("grib fixture: set ") + k.key, rc);
    }
  }
  struct DoubleKey {
    const char* key;
    double value;
  };
  const DoubleKey coords[] = {
      {"latitudeOfFirstGridPointInDegrees", 90.0},
      {"longitudeOfFirstGridPointInDegrees", 0.0},
      {"latitudeOfLastGridPointInDegrees", static_cast<double>(LastLatMicro(field)) / 1e6},
      {"longitudeOfLastGridPointInDegrees", static_cast<double>(LastLonMicro(field)) / 1e6},
      {"iDirectionIncrementInDegrees", 0.5},
      {"jDirectionIncrementInDegrees", 0.5},
  };
  for (const auto& k : coords) {
    if (int rc = codes_set_double(hp, k.key, k.value)) {
      return EccodesError(std::string("grib fixture: set ") + k.key, rc);
    }
  }
  const auto when = CalendarOf(field.reference);
  const LongKey reference[] = {
      {"year", static_cast<long>(when[0])},   {"month", static_cast<long>(when[1])},
      {"day", static_cast<long>(when[2])},    {"hour", static_cast<long>(when[3])},
      {"minute", static_cast<long>(when[4])}, {"second", static_cast<long>(when[5])},
  };
  for (const auto& k : reference) {
    if (int rc = codes_set_long(hp, k.key, k.value)) {
      return EccodesError(std::string("grib fixture: set ") + k.key, rc);
    }
  }
  // The surface keys come last among the product keys: setting the type can reset the value.
  const LongKey product[] = {
      {"discipline", 0},
      {"parameterCategory", static_cast<long>(field.category)},
      {"parameterNumber", static_cast<long>(field.number)},
      {"forecastTime", static_cast<long>(field.forecast_hours)},
      {"typeOfFirstFixedSurface", static_cast<long>(field.surface_type)},
      {"scaleFactorOfFirstFixedSurface", static_cast<long>(field.surface_scale_factor)},
      {"scaledValueOfFirstFixedSurface", static_cast<long>(field.surface_value)},
  };
  for (const auto& k : product) {
    if (int rc = codes_set_long(hp, k.key, k.value)) {
      return EccodesError(std::string("grib fixture: set ") + k.key, rc);
    }
  }
  // 16 bits give 65536 steps across a field's range, so winds spanning 60 m/s are kept to roughly
  // 0.001 m/s.
  if (int rc = codes_set_long(hp, "bitsPerValue", 16)) {
    return EccodesError("grib fixture: set bitsPerValue", rc);
  }
  // A copy, because absent points are overwritten below and the caller's field must stay as it
  // was.
  std::vector<double> values = field.values;
  if (!field.present.empty()) {
    // ecCodes derives the bitmap from the points that hold its missing value.
    constexpr double kMissing = 9999;
    // In a field with a bitmap, a real value of exactly 9999 would be taken for an absent point.
    if (int rc = codes_set_double(hp, "missingValue", kMissing)) {
      return EccodesError("grib fixture: set missingValue", rc);
    }
    if (int rc = codes_set_long(hp, "bitmapPresent", 1)) {
      return EccodesError("grib fixture: set bitmapPresent", rc);
    }
    // Stops at the shorter of the two lists: points beyond the end of present count as present.
    // EncodeWithG2c instead rejects a bitmap of another size.
    for (size_t j = 0; j < values.size() && j < field.present.size(); ++j) {
      if (!field.present[j]) values[j] = kMissing;
    }
  }
  if (int rc = codes_set_double_array(hp, "values", values.data(), values.size())) {
    return EccodesError("grib fixture: set values", rc);
  }
  // ecCodes changes the packing of a handle that holds values; it refuses to on the empty sample.
  if (packing != GribPacking::kSimple) {
    const char* type = EccodesPackingType(packing);
    size_t type_len = std::strlen(type);
    if (int rc = codes_set_string(hp, "packingType", type, &type_len)) {
      return EccodesError("grib fixture: set packingType", rc);
    }
  }
  // msg points into memory that the handle owns, so the bytes are copied into the returned string
  // before h is destroyed.
  const void* msg = nullptr;
  size_t len = 0;
  if (int rc = codes_get_message(hp, &msg, &len)) {
    return EccodesError("grib fixture: get message", rc);
  }
  return std::string(static_cast<const char*>(msg), len);
}

// Every field is checked before the first byte is written, because the buffer is sized from the
// sum of their values and the grid section is written once, from the first field.
core::Result<std::string> EncodeWithG2c(const std::vector<GribField>& fields, GribPacking packing) {
  if (fields.empty()) return core::New("grib fixture: a message needs at least one field");
  const GribField& first = fields.front();
  size_t bytes = 4096;
  for (const auto& f : fields) {
    if (auto err = CheckShape(f)) return err;
    if (f.pdt != 0) return core::New("grib fixture: g2c fields use template 4.0 only");
    if (f.ni != first.ni || f.nj != first.nj) {
      return core::New("grib fixture: the fields of one message share one grid");
    }
    // g2c is given a bare pointer and no capacity, so the buffer has to be large enough
    // beforehand. Eight bytes per value exceed the four of the floats passed in, and 4096 more
    // cover the sections around them. One default field reserves 4096 + 259920 * 8 + 4096 =
    // 2087552 bytes.
    bytes += f.values.size() * 8 + 4096;
  }
  std::vector<unsigned char> buf(bytes);
  unsigned char* cgrib = buf.data();

  g2int sec0[2] = {0, 2};  // discipline meteorological, edition 2
  // The message has a single section 1, so the reference times of the later fields are not looked
  // at.
  const auto when = CalendarOf(first.reference);
  g2int sec1[13] = {7, 0, 2, 1, 1, when[0], when[1], when[2], when[3], when[4], when[5], 0, 1};
  if (g2_create(cgrib, sec0, sec1) < 0) return core::New("grib fixture: g2_create failed");

  g2int gds[5] = {0, first.ni * first.nj, 0, 0, 0};  // template 3.0, regular lat/lon
  g2int gdt[19] = {6,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   first.ni,
                   first.nj,
                   0,
                   0,
                   90000000,
                   0,
                   48,
                   LastLatMicro(first),
                   LastLonMicro(first),
                   500000,
                   500000,
                   0};
  // The grid has to be in place before the first g2_addfield, as the fields refer to the section
  // written here.
  if (g2_addgrid(cgrib, gds, gdt, nullptr, 0) < 0) {
    return core::New("grib fixture: g2_addgrid failed");
  }

  for (const auto& f : fields) {
    g2int pdt[15] = {f.category,
                     f.number,
                     2,   // forecast
                     0,   // background process
                     96,  // GFS
                     0,
                     0,
                     1,  // hours
                     f.forecast_hours,
                     f.surface_type,
                     f.surface_scale_factor,
                     f.surface_value,
                     255,
                     0,
                     0};
    // Reference value, binary scale, decimal scale 2, bit width chosen by g2c, float values;
    // for 5.2 and 5.3 general group splitting, no missing values, second-order differences.
    g2int drt[18] = {0, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    // The packing template and its number are set up anew for each field, because g2c stores the
    // reference value and scales it worked out in the array it is given.
    g2int drt_number = 0;
    switch (packing) {
      case GribPacking::kSimple:
        drt_number = 0;
        break;
      case GribPacking::kComplex:
        drt_number = 2;
        break;
      case GribPacking::kSpatialDifferencing:
        drt_number = 3;
        break;
    }
    // g2_addfield takes floats, so the doubles are narrowed here.
    std::vector<float> values(f.values.begin(), f.values.end());
    // 255 means no bitmap. With 0 the field brings its own, and with 254 it points back to the
    // earlier one; the entries in present are handed to g2c in both cases.
    g2int bitmap = 255;
    std::vector<g2int> present;
    if (!f.present.empty()) {
      if (f.present.size() != f.values.size()) {
        return core::New("grib fixture: a bitmap needs one entry per value");
      }
      bitmap = f.bitmap_defined_before ? 254 : 0;
      present.assign(f.present.begin(), f.present.end());
    }
    g2int rc = g2_addfield(cgrib, 0, pdt, nullptr, 0, drt_number, drt, values.data(),
                           static_cast<g2int>(values.size()), bitmap,
                           present.empty() ? nullptr : present.data());
    if (rc < 0) return core::New("grib fixture: g2_addfield failed: " + std::to_string(rc));
  }
  // Writes the end marker and returns the message's final length, which is far below the buffer's
  // size; only that many bytes are returned.
  g2int len = g2_gribend(cgrib);
  if (len < 0) return core::New("grib fixture: g2_gribend failed: " + std::to_string(len));
  return std::string(reinterpret_cast<const char*>(cgrib), static_cast<size_t>(len));
}

// Takes one handle per field from the stream until ecCodes returns none. Failures break out of the
// loop instead of returning, so the clean-up after it runs on every path once the file is open. A
// failure drops the fields decoded so far.
core::Result<std::vector<DecodedField>> DecodeGribFile(const std::string& path) {
  static std::once_flag once;
  // Multi-field support is a setting of the shared default context, so it is switched on once for
  // the process. Without it a message holding both u and v would yield only its first field.
  std::call_once(once, [] { codes_grib_multi_support_on(nullptr); });
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return core::OSError("grib fixture: open " + path, errno);
  std::vector<DecodedField> out;
  core::Error failure;
  for (;;) {
    int rc = 0;
    Handle h(codes_handle_new_from_file(nullptr, file, PRODUCT_GRIB, &rc));
    if (!h) {
      // No handle and a zero code mean the end of the file, so an empty file gives an empty list
      // and no error.
      if (rc != 0) failure = EccodesError("grib fixture: read " + path, rc);
      break;
    }
    DecodedField f;
    const std::pair<const char*, int64_t*> keys[] = {
        {"productDefinitionTemplateNumber", &f.pdt},
        {"parameterCategory", &f.category},
        {"parameterNumber", &f.number},
        {"typeOfFirstFixedSurface", &f.surface_type},
        {"scaledValueOfFirstFixedSurface", &f.surface_value},
    };
    for (const auto& [key, dst] : keys) {
      long v = 0;
      // A key the message lacks leaves the member at its default of 0 and is not an error.
      if (codes_get_long(h.get(), key, &v) == 0) *dst = v;
    }
    size_t n = 0;
    if ((rc = codes_get_size(h.get(), "values", &n)) != 0) {
      failure = EccodesError("grib fixture: values of " + path, rc);
      break;
    }
    f.values.resize(n);
    if ((rc = codes_get_double_array(h.get(), "values", f.values.data(), &n)) != 0) {
      failure = EccodesError("grib fixture: values of " + path, rc);
      break;
    }
    // n now holds the number of values actually decoded, so the vector is fitted to it.
    f.values.resize(n);
    out.push_back(std::move(f));
  }
  // ecCodes keeps multi-field state for each FILE pointer. It is cleared before fclose because a
  // later fopen may return the same address.
  codes_grib_multi_support_reset_file(nullptr, file);
  std::fclose(file);
  if (failure) return failure;
  return out;
}

// The seed picks the phase, an amplitude of 5 to 27 and an offset of 0 to 6, so values stay
// between -27.5 and 33.5. The same n and seed give the same field again.
std::vector<double> WindLikeValues(size_t n, uint32_t seed) {
  std::vector<double> v(n);
  const double phase = static_cast<double>(seed % 997) * 0.37;
  const double amp = 5.0 + static_cast<double>(seed % 23);
  for (size_t j = 0; j < n; ++j) {
    // The row and column assume 720 points per row whatever n is: j = 721 is row 1, column 1, so
    // lat and lon are both 0.5.
    const double lat = static_cast<double>(j / 720) * 0.5;
    const double lon = static_cast<double>(j % 720) * 0.5;
    // A small hash-based ripple keeps neighbouring values from being exactly smooth.
    uint32_t x = static_cast<uint32_t>(j) * 2654435761u ^ seed * 40503u;
    x ^= x >> 15;
    // x % 101 runs from 0 to 100, which puts the ripple between -0.5 and 0.5.
    const double ripple = static_cast<double>(x % 101) / 100.0 - 0.5;
    const double value = amp * std::sin(lat * 0.0349 + phase) * std::cos(lon * 0.0524 - phase) +
                         ripple + static_cast<double>(seed % 7);
    v[j] = std::round(value * 100.0) / 100.0;
  }
  return v;
}

core::Error WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::OSError("grib fixture: create " + path, errno);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here. The
  // file is closed even after a short write, and a partial file is left behind.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return core::New("grib fixture: write " + path + " failed");
  return {};
}

// Overwrites fixed-width octets, so lengths and offsets in bytes stay as they were. Messages
// changed before the walk ends keep their new time, and the count tells the caller how many there
// were.
size_t SetReferenceTime(std::string& bytes, core::TimePoint t) {
  const auto when = CalendarOf(t);
  size_t changed = 0;
  size_t at = 0;
  // Section 0 is 16 octets: "GRIB", two reserved, discipline, edition, then the message's
  // length in 8 octets. Section 1 follows; its octets 13-14 hold the year and 15-19 the month,
  // day, hour, minute and second.
  while (bytes.size() - at >= 16 + 19 && bytes.compare(at, 4, "GRIB") == 0 && bytes[at + 7] == 2) {
    uint64_t length = 0;
    for (size_t i = 8; i < 16; ++i)
      length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
    // A shorter length would let the writes below run into the next message, and a longer one
    // would carry at past the end, where the unsigned size - at wraps.
    if (length < 16 + 19 || length > bytes.size() - at) break;
    char* sec1 = bytes.data() + at + 16;
    // The fifth octet of a section is its number; anything but section 1 here ends the walk before
    // a byte of this message is touched.
    if (sec1[4] != 1) break;
    // The year is stored high byte first: 2025 is 0x07E9, written as 0x07 and 0xE9.
    sec1[12] = static_cast<char>(when[0] >> 8);
    sec1[13] = static_cast<char>(when[0] & 0xff);
    // i = 1 puts the month in sec1[14], which is octet 15, and i = 5 puts the second in sec1[18],
    // octet 19.
    for (size_t i = 1; i < 6; ++i) sec1[13 + i] = static_cast<char>(when[i]);
    ++changed;
    at += static_cast<size_t>(length);
  }
  return changed;
}

}  // namespace velmora::support
