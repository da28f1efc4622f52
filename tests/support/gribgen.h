#pragma once
// GRIB2 fixtures written at test time: single-field messages encoded by ecCodes, and multi-field
// messages (several fields after one grid section, the way GFS files pack u and v) encoded by
// NCEP's g2c, with simple (5.0), complex (5.2) or spatial-differencing (5.3) packing on a regular
// latitude-longitude grid (720 x 361 by default, 90N to 90S, 0E to 359.5E, like GFS 0.5 degree).
//
// DecodeGribFile reads a file back through ecCodes with multi-field support on, so tests compare
// what the assembly stored with what the decoder itself lists.
//
// All functions are safe to call from several threads at once (each works on its own handles and
// buffers); they return errors instead of throwing.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::support {

enum class GribPacking {
  kSimple,               // template 5.0
  kComplex,              // template 5.2
  kSpatialDifferencing,  // template 5.3; g2c writes second-order differences, as GFS files use
};

// 2025-06-22 12:00 UTC: the reference time fixtures carry unless a test gives another.
inline constexpr core::TimePoint kFixtureReference{std::chrono::seconds(1750593600)};

// One field of a message. The defaults describe a u wind grid at 500 hPa of the 12 UTC cycle of
// 2025-06-22.
struct GribField {
  int64_t pdt = 0;                   // product definition template number (code table 4.0)
  int64_t category = 2;              // parameter category (code table 4.1), 2 = momentum
  int64_t number = 2;                // parameter number (code table 4.2), 2 = u, 3 = v
  int64_t surface_type = 100;        // type of first fixed surface (code table 4.5)
  int64_t surface_scale_factor = 0;  // scale factor of first fixed surface
  int64_t surface_value = 50000;     // scaled value of first fixed surface
  int64_t forecast_hours = 0;        // forecast time
  core::TimePoint reference = kFixtureReference;  // reference time (section 1), whole seconds
  int64_t ni = 720;                               // points along a parallel
  int64_t nj = 361;  // points along a meridian; ni * nj == values.size()
  std::vector<double> values;
  // Which points hold a value (a bitmap, section 6): empty when every point does, else one entry
  // per point; the values of absent points are not encoded.
  std::vector<bool> present;
  // g2c only: section 6 says "bitmap defined before", so the field reuses the bitmap of the field
  // before it in the message (present must be the same).
  bool bitmap_defined_before = false;
};

// The wire bytes of one message per field, encoded by ecCodes. Fields may use any product
// definition template ecCodes knows (0, 1, 8, ...). The grid is ni x nj points at 0.5 degree
// steps from 90N, 0E.
core::Result<std::string> EncodeWithEccodes(const GribField& field, GribPacking packing);

// The wire bytes of ONE message holding every field after one grid section (sections 4 to 7
// repeated), encoded by g2c. Fields must use template 4.0 and share fields[0]'s grid and
// reference time.
core::Result<std::string> EncodeWithG2c(const std::vector<GribField>& fields, GribPacking packing);

// A field as ecCodes decodes it.
struct DecodedField {
  int64_t pdt = 0;
  int64_t category = 0;
  int64_t number = 0;
  int64_t surface_type = 0;
  int64_t surface_value = 0;
  std::vector<double> values;
};

// Every field of the file in stream order, each field of a multi-field message on its own.
core::Result<std::vector<DecodedField>> DecodeGribFile(const std::string& path);

// A smooth, wind-like field of n values in m/s, different for every seed, with two decimals so
// that packing with decimal scale 2 keeps it closely.
std::vector<double> WindLikeValues(size_t n, uint32_t seed);

// Writes bytes to path (created or truncated).
core::Error WriteFileBytes(const std::string& path, const std::string& bytes);

// Sets the reference time (section 1: year, month, day, hour, minute, second) of every GRIB2
// message in bytes to t, in place, walking the messages by their section 0 lengths; anything
// that is not a GRIB2 message ends the walk, and what follows is left alone. Returns the number
// of messages changed.
size_t SetReferenceTime(std::string& bytes, core::TimePoint t);

}  // namespace velmora::support
