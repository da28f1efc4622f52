/*
 * Converts between a grid's description in memory and the header bytes that precede its samples on
 * disk, and derives the file's name and geometry from the source. GeometryOf turns a raster's
 * georeferencing into the form EncodeHeader writes at fixed offsets; DecodeHeader reads the same
 * offsets back and checks the numbers before multiplying them into a file size. SamplesOffset is
 * the one rule for where the samples start, used on both sides. Moving or resizing a field means
 * changing EncodeHeader, DecodeHeader and SourcePathOf together.
 */
#include "internal/pkg/terrain/detail/grid_file.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::terrain::detail {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the grid file is little-endian and read in place");

constexpr char kMagic[8] = {'V', 'L', 'M', 'T', 'E', 'R', 'R', 'N'};
constexpr size_t kFixedBytes = 128;
constexpr int64_t kPage = 4096;
// A canonical path is at most PATH_MAX; anything longer is not a header of ours.
constexpr uint32_t kMaxPath = 4096;
// What the reader accepts: a TIFF's width and length are 32 bits, and no grid goes beyond 2^40
// samples or below a step of 1e-9°. A header beyond them is damaged.
constexpr int64_t kMaxSide = (int64_t{1} << 32) - 1;
constexpr int64_t kMaxSamples = int64_t{1} << 40;
constexpr double kMinStep = 1e-9;

// No bounds check: out must already hold offset + sizeof value bytes. EncodeHeader's buffer is at
// least one page, so its fixed offsets fit.
template <class T>
void Put(std::string& out, size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// Copying the bytes out lets data have any alignment; the caller checks the size first.
template <class T>
T Get(const unsigned char* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

}  // namespace

std::string GridFileName(const SourceIdentity& source) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      hash ^= bytes[i];
      hash *= 0x100000001b3ULL;
    }
  };
  mix(source.path.data(), source.path.size() + 1);  // with its terminator: no path is a prefix
  mix(&source.size, sizeof source.size);
  mix(&source.mtime_ns, sizeof source.mtime_ns);
  char name[48];
  std::snprintf(name, sizeof name, "terrain-%016llx.grid", static_cast<unsigned long long>(hash));
  return name;
}

GridGeometry GeometryOf(const Raster& raster) {
  GridGeometry g{
      raster.columns, raster.rows, raster.lon0, raster.lat0, raster.dlon, raster.dlat, 0};
  // A fraction of a cell over the whole turn is rounding in the tag, not a gap or an overlap.
  const double turn = 360.0 / raster.dlon;
  const double whole = std::round(turn);
  // A step of 0.00833333 gives a turn of about 43200.017, within 0.05 of 43200, so the step
  // becomes 360 / 43200. With 43201 columns wrap_columns is still 43200; with 43199 the grid does
  // not wrap and keeps its own step.
  if (whole >= 1 && std::fabs(turn - whole) <= 0.05 &&
      static_cast<double>(raster.columns) >= whole) {
    g.wrap_columns = static_cast<int64_t>(whole);
    g.dlon = 360.0 / whole;
  }
  double lon0 = std::fmod(raster.lon0 + 180.0, 360.0);
  // fmod keeps the dividend's sign: a first longitude of -190 gives -10 here, then 350, and 170 in
  // the end.
  if (lon0 < 0) lon0 += 360.0;
  lon0 -= 180.0;
  // Adding 360 to a tiny negative remainder can round to exactly 360, leaving 180 here; folding it
  // to -180 keeps the range half-open.
  g.lon0 = lon0 >= 180.0 ? lon0 - 360.0 : lon0;
  return g;
}

int64_t SamplesOffset(const SourceIdentity& source) {
  const auto bytes = static_cast<int64_t>(kFixedBytes + source.path.size());
  // Rounds up to a whole page: a 40-byte path gives 168 and so 4096, a 3968-byte path exactly
  // 4096, a 3969-byte path 8192.
  return (bytes + kPage - 1) / kPage * kPage;
}

int64_t GridBytes(const GridGeometry& geometry, const SourceIdentity& source) {
  return SamplesOffset(source) + geometry.columns * geometry.rows * 2;
}

std::string EncodeHeader(const GridGeometry& g, const SourceIdentity& source) {
  std::string out(static_cast<size_t>(SamplesOffset(source)), '\0');
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  // The explicit template types fix each field's width in the file, whatever type the argument
  // has; Get must name the same ones.
  Put<uint32_t>(out, 8, kGridVersion);
  Put<int16_t>(out, 12, kNoData);
  Put<uint16_t>(out, 14, 2);
  Put<int64_t>(out, 16, g.columns);
  Put<int64_t>(out, 24, g.rows);
  Put<double>(out, 32, g.lon0);
  Put<double>(out, 40, g.lat0);
  Put<double>(out, 48, g.dlon);
  Put<double>(out, 56, g.dlat);
  Put<int64_t>(out, 64, g.wrap_columns);
  Put<int64_t>(out, 72, source.size);
  Put<int64_t>(out, 80, source.mtime_ns);
  Put<int64_t>(out, 88, SamplesOffset(source));
  Put<uint32_t>(out, 96, static_cast<uint32_t>(source.path.size()));
  std::memcpy(out.data() + kFixedBytes, source.path.data(), source.path.size());
  return out;
}

std::optional<std::string> SourcePathOf(const unsigned char* data, size_t size) {
  if (size < kFixedBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const auto length = Get<uint32_t>(data, 96);
  if (length > kMaxPath || kFixedBytes + length > size) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data) + kFixedBytes, length);
}

core::Result<GridHeader> DecodeHeader(const unsigned char* data, size_t size) {
  if (size < kFixedBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    return core::New("not a prepared terrain grid");
  }
  const auto version = Get<uint32_t>(data, 8);
  // Tested before the remaining fields, whose offsets and meaning hold for this version only.
  if (version != kGridVersion) {
    return core::New("format version " + std::to_string(version) + " (this build reads " +
                     std::to_string(kGridVersion) + ")");
  }
  if (Get<int16_t>(data, 12) != kNoData || Get<uint16_t>(data, 14) != 2) {
    return core::New("samples of another kind");
  }
  GridHeader h;
  GridGeometry& g = h.geometry;
  g.columns = Get<int64_t>(data, 16);
  g.rows = Get<int64_t>(data, 24);
  g.lon0 = Get<double>(data, 32);
  g.lat0 = Get<double>(data, 40);
  g.dlon = Get<double>(data, 48);
  g.dlat = Get<double>(data, 56);
  g.wrap_columns = Get<int64_t>(data, 64);
  h.source.size = Get<int64_t>(data, 72);
  h.source.mtime_ns = Get<int64_t>(data, 80);
  h.samples_offset = Get<int64_t>(data, 88);
  const std::optional<std::string> path = SourcePathOf(data, size);
  if (!path) return core::New("a source path that does not fit its header");
  h.source.path = *path;
  // rows >= 1 must come before the division, and dividing kMaxSamples avoids the overflow that
  // columns * rows could cause. A NaN step fails its comparisons, so only the origin needs
  // isfinite.
  const bool geometry_ok =
      g.columns >= 1 && g.columns <= kMaxSide && g.rows >= 1 && g.rows <= kMaxSide &&
      g.columns <= kMaxSamples / g.rows && std::isfinite(g.lon0) && std::isfinite(g.lat0) &&
      g.dlon >= kMinStep && g.dlon <= 360 && g.dlat >= kMinStep && g.dlat <= 180 &&
      (g.wrap_columns == 0 ||
       (g.wrap_columns >= 1 && g.wrap_columns <= g.columns &&
        std::fabs(static_cast<double>(g.wrap_columns) * g.dlon - 360.0) < 1e-6));
  if (!geometry_ok) return core::New("an impossible geometry");
  if (h.samples_offset != SamplesOffset(h.source)) return core::New("a misplaced first sample");
  // Cannot overflow after the checks above. Three columns by two rows behind a short path make
  // 4096 + 12 = 4108 bytes; a longer file is refused as well as a shorter one.
  const int64_t expected = h.samples_offset + g.columns * g.rows * 2;
  if (static_cast<int64_t>(size) != expected) {
    return core::New(std::to_string(size) + " bytes long, its header asks for " +
                     std::to_string(expected));
  }
  return h;
}

}  // namespace velmora::terrain::detail
