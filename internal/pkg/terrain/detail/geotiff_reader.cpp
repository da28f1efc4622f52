#include "internal/pkg/terrain/detail/geotiff_reader.h"

#include <geotiff/geokeys.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/system.h"

namespace velmora::terrain::detail {

// The TIFF opened on the caller's descriptor through procedures of our own, so that libtiff reads
// with pread (no shared file offset, no mapping of the whole file) and reports to this object.
struct GeoTiffReader::Handle {
  Handle(int fd, int64_t size) : fd(fd), size(size) {}
  ~Handle() {
    if (tif != nullptr) TIFFClose(tif);
  }

  // The first error reported since the last call, and none from then on.
  std::string TakeError() {
    std::string e = std::move(error);
    error.clear();
    return e.empty() ? std::string("no reason given") : e;
  }

  const int fd;
  const int64_t size;
  int64_t offset = 0;
  // The first error libtiff or libgeotiff reported: later ones tend to be its consequences
  // ("cannot read tile" after "not enough data").
  std::string error;
  // The first tag libtiff could not read from the file ("IO error during reading of ...").
  std::string dropped_tag;
  TIFF* tif = nullptr;
};

namespace {

using Handle = GeoTiffReader::Handle;

// Reads of one image row band beyond this are split; about the size at which the per-call costs
// of a few rows stop mattering, while the band's buffer stays small.
constexpr int64_t kStripBandBytes = int64_t{4} << 20;
// What a single allocation of libtiff's, or a tile's buffer of ours, may take: far more than any
// elevation file's tiles need, far less than a corrupt tag could ask for.
constexpr int64_t kMaxBlockBytes = int64_t{256} << 20;
// 2^40 samples: a 2 TB grid, beyond a 1″ grid of the whole globe.
constexpr int64_t kMaxSamples = int64_t{1} << 40;
// A row of tiles is held whole, once as int16.
constexpr int64_t kMaxBandBytes = int64_t{1} << 30;

const std::string kMustBeWgs84 = " is not supported: the file must be in WGS84 longitude/latitude";

std::string Formatted(const char* module, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string out;
  if (module != nullptr && *module != '\0') {
    out = module;
    out += ": ";
  }
  return out + text;
}

int OnTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* handle = static_cast<Handle*>(user);
  if (handle->error.empty()) handle->error = Formatted(module, fmt, ap);
  return 1;  // handled: the process-wide handler is not called
}

// libtiff warns of what it reads anyway (unknown tags, odd but usable values), and of the tags it
// drops because their values lie beyond the file's end; only those matter.
int OnTiffWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* handle = static_cast<Handle*>(user);
  if (handle->dropped_tag.empty()) {
    std::string text = Formatted(module, fmt, ap);
    if (text.find("IO error") != std::string::npos) handle->dropped_tag = std::move(text);
  }
  return 1;
}

void OnGeoTiffMessage(GTIF* gtif, int level, const char* fmt, ...) {
  if (level != LIBGEOTIFF_ERROR) return;
  auto* handle = static_cast<Handle*>(GTIFGetUserData(gtif));
  if (handle == nullptr || !handle->error.empty()) return;
  va_list ap;
  va_start(ap, fmt);
  handle->error = Formatted("libgeotiff", fmt, ap);
  va_end(ap);
}

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* handle = static_cast<Handle*>(h);
  tmsize_t done = 0;
  while (done < n) {
    const ssize_t got = pread(handle->fd, static_cast<char*>(buf) + done,
                              static_cast<size_t>(n - done), handle->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (handle->error.empty()) handle->error = core::OSError("read", errno).Text();
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += got;
    handle->offset += got;
  }
  return done;
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* handle = static_cast<Handle*>(h);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = handle->offset;
  if (whence == SEEK_END) base = handle->size;
  const auto delta = static_cast<int64_t>(off);  // offsets relative to a base may be negative
  if ((delta < 0 && base + delta < 0) || (delta > 0 && delta > INT64_MAX - base)) {
    return static_cast<toff_t>(-1);
  }
  handle->offset = base + delta;
  return static_cast<toff_t>(handle->offset);
}

int CloseProc(thandle_t) { return 0; }  // the descriptor is the caller's
toff_t SizeProc(thandle_t h) { return static_cast<toff_t>(static_cast<Handle*>(h)->size); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }  // never mapped: pages would stay resident
void UnmapProc(thandle_t, void*, toff_t) {}

TIFFExtendProc previous_extender = nullptr;

// GDAL's own tags, registered as GDAL registers them, so that GDAL_NODATA reads as text and the
// metadata tag raises no warning.
void ExtendTags(TIFF* tif) {
  static const TIFFFieldInfo fields[] = {
      {TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GDALMetadata")},
      {TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GDALNoDataValue")},
  };
  for (const TIFFFieldInfo& field : fields) {
    if (TIFFFindField(tif, field.field_tag, TIFF_ANY) == nullptr) {
      TIFFMergeFieldInfo(tif, &field, 1);
    }
  }
  if (previous_extender != nullptr) previous_extender(tif);
}

std::string Epsg(int code) {
  return code == KvUserDefined ? "user-defined" : "EPSG:" + std::to_string(code);
}

std::optional<int> ShortKey(GTIF* gtif, geokey_t key) {
  unsigned short value = 0;
  if (GTIFKeyGetSHORT(gtif, key, &value, 0, 1) != 1) return std::nullopt;
  return value;
}

std::optional<double> DoubleKey(GTIF* gtif, geokey_t key) {
  double value = 0;
  if (GTIFKeyGetDOUBLE(gtif, key, &value, 0, 1) != 1) return std::nullopt;
  return value;
}

// The values of a tag of doubles, however libtiff registered it (its count is 16 or 32 bits).
std::vector<double> DoublesTag(TIFF* tif, uint32_t tag) {
  const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != TIFF_DOUBLE) return {};
  double* values = nullptr;
  uint32_t count = 0;
  if (!TIFFFieldPassCount(field)) return {};
  if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    if (TIFFGetField(tif, tag, &count, &values) != 1) return {};
  } else {
    uint16_t short_count = 0;
    if (TIFFGetField(tif, tag, &short_count, &values) != 1) return {};
    count = short_count;
  }
  if (values == nullptr) return {};
  return std::vector<double>(values, values + count);
}

std::optional<std::string> AsciiTag(TIFF* tif, uint32_t tag) {
  const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != TIFF_ASCII) return std::nullopt;
  char* text = nullptr;
  if (TIFFFieldPassCount(field)) {
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
      uint32_t count = 0;
      if (TIFFGetField(tif, tag, &count, &text) != 1 || text == nullptr) return std::nullopt;
      return std::string(text, strnlen(text, count));
    }
    uint16_t count = 0;
    if (TIFFGetField(tif, tag, &count, &text) != 1 || text == nullptr) return std::nullopt;
    return std::string(text, strnlen(text, count));
  }
  if (TIFFGetField(tif, tag, &text) != 1 || text == nullptr) return std::nullopt;
  return std::string(text);
}

// The coordinate system must be WGS84 longitude/latitude in degrees: any other datum shifts the
// ground by up to hundreds of metres, and a projected file's coordinates are not degrees at all.
core::Error CheckCoordinateSystem(GTIF* gtif) {
  const std::optional<int> model = ShortKey(gtif, GTModelTypeGeoKey);
  const std::optional<int> projected = ShortKey(gtif, ProjectedCSTypeGeoKey);
  const std::optional<int> geographic = ShortKey(gtif, GeographicTypeGeoKey);
  const bool is_projected = model ? *model == ModelTypeProjected : projected.has_value();
  if (is_projected) {
    return core::New("projected coordinate system (" + Epsg(projected.value_or(KvUserDefined)) +
                     ")" + kMustBeWgs84);
  }
  if (model && *model == ModelTypeGeocentric) {
    return core::New("geocentric coordinate system" + kMustBeWgs84);
  }
  if (model && *model != ModelTypeGeographic) {
    return core::New("model type " + std::to_string(*model) + kMustBeWgs84);
  }
  if (!model && !geographic) {
    return core::New("no coordinate system in the GeoTIFF keys (GTModelTypeGeoKey)");
  }
  if (geographic && *geographic != GCS_WGS_84 && *geographic != KvUserDefined) {
    return core::New("geographic coordinate system " + Epsg(*geographic) + kMustBeWgs84);
  }
  if (!geographic || *geographic == KvUserDefined) {
    // A coordinate system of its own is still WGS84 when its datum, or else its ellipsoid, is.
    const std::optional<int> datum = ShortKey(gtif, GeogGeodeticDatumGeoKey);
    const std::optional<int> ellipsoid = ShortKey(gtif, GeogEllipsoidGeoKey);
    if (datum && *datum != KvUserDefined) {
      if (*datum != Datum_WGS84) {
        return core::New("geographic coordinate system on datum " + Epsg(*datum) + kMustBeWgs84);
      }
    } else if (ellipsoid && *ellipsoid != KvUserDefined) {
      if (*ellipsoid != Ellipse_WGS_84) {
        return core::New("geographic coordinate system on ellipsoid " + Epsg(*ellipsoid) +
                         kMustBeWgs84);
      }
    } else {
      const std::optional<double> a = DoubleKey(gtif, GeogSemiMajorAxisGeoKey);
      const std::optional<double> inv_f = DoubleKey(gtif, GeogInvFlatteningGeoKey);
      if (!a || !inv_f) {
        return core::New("geographic coordinate system without a datum or ellipsoid" +
                         kMustBeWgs84);
      }
      if (std::fabs(*a - 6378137.0) > 0.5 || std::fabs(*inv_f - 298.257223563) > 1e-6) {
        char axes[160];
        std::snprintf(axes, sizeof axes,
                      "geographic coordinate system on an ellipsoid of semi-major axis %.10g m "
                      "and inverse flattening %.12g",
                      *a, *inv_f);
        return core::New(axes + kMustBeWgs84);
      }
    }
  }
  if (const std::optional<int> pm = ShortKey(gtif, GeogPrimeMeridianGeoKey)) {
    const bool greenwich =
        *pm == PM_Greenwich ||
        (*pm == KvUserDefined && DoubleKey(gtif, GeogPrimeMeridianLongGeoKey).value_or(0) == 0);
    if (!greenwich) return core::New("prime meridian " + Epsg(*pm) + kMustBeWgs84);
  }
  if (const std::optional<int> unit = ShortKey(gtif, GeogAngularUnitsGeoKey)) {
    // 9122 is the degree "with its representation left to the supplier": still degrees.
    if (*unit != Angular_Degree && *unit != 9122) {
      return core::New("angular unit " + Epsg(*unit) +
                       " is not supported: longitudes and latitudes must be in degrees");
    }
  }
  if (const std::optional<int> unit = ShortKey(gtif, VerticalUnitsGeoKey)) {
    if (*unit != Linear_Meter) {
      return core::New("vertical unit " + Epsg(*unit) +
                       " is not supported: elevations must be in metres");
    }
  }
  return {};
}

// Where the grid lies: from the tie point and pixel scale, or from a transformation that neither
// rotates nor shears.
core::Error ReadGeoreferencing(TIFF* tif, GTIF* gtif, Raster& raster) {
  const std::vector<double> tie = DoublesTag(tif, TIFFTAG_GEOTIEPOINTS);
  const std::vector<double> scale = DoublesTag(tif, TIFFTAG_GEOPIXELSCALE);
  const std::vector<double> matrix = DoublesTag(tif, TIFFTAG_GEOTRANSMATRIX);
  double x0 = 0, y0 = 0, sx = 0, sy = 0;  // the corner or point of pixel (0, 0), and the steps
  if (tie.size() >= 6 && scale.size() >= 2) {
    sx = scale[0];
    sy = scale[1];
    x0 = tie[3] - tie[0] * sx;
    y0 = tie[4] + tie[1] * sy;
  } else if (matrix.size() >= 16) {
    if (matrix[1] != 0 || matrix[4] != 0) {
      return core::New(
          "the grid is rotated or sheared (ModelTransformationTag), which is not supported");
    }
    sx = matrix[0];
    sy = -matrix[5];
    x0 = matrix[3];
    y0 = matrix[7];
  } else if (tie.size() > 6) {
    return core::New(
        "the grid is placed by tie points alone (no ModelPixelScaleTag), which is not supported");
  } else {
    return core::New(
        "no georeferencing: neither ModelTiepointTag with ModelPixelScaleTag nor "
        "ModelTransformationTag");
  }
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(sx) || !std::isfinite(sy)) {
    return core::New("the georeferencing holds a value that is not a number");
  }
  // No elevation file has steps below 1e-9° (a tenth of a millimetre) or beyond the globe: such
  // a step is a broken tag, and its reciprocal might not even be finite.
  constexpr double kMinStep = 1e-9;
  if (std::fabs(sx) < kMinStep || std::fabs(sy) < kMinStep || std::fabs(sx) > 360 ||
      std::fabs(sy) > 180) {
    char text[160];
    std::snprintf(text, sizeof text, "the grid's steps (%.10g°, %.10g°) are not plausible", sx, sy);
    return core::New(text);
  }
  if (!(sx > 0) || !(sy > 0)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the grid steps %+.10g° in longitude per column and %+.10g° in latitude per "
                  "row: only grids with north at the top and west on the left are supported",
                  sx, -sy);
    return core::New(text);
  }
  const std::optional<int> raster_type = ShortKey(gtif, GTRasterTypeGeoKey);
  if (raster_type && *raster_type != RasterPixelIsArea && *raster_type != RasterPixelIsPoint) {
    return core::New("raster type " + std::to_string(*raster_type) + " is not supported");
  }
  // A cell's value belongs to its centre; as points, the tie point is the first sample itself.
  raster.pixel_is_point = raster_type && *raster_type == RasterPixelIsPoint;
  const double half = raster.pixel_is_point ? 0 : 0.5;
  raster.lon0 = x0 + half * sx;
  raster.lat0 = y0 - half * sy;
  raster.dlon = sx;
  raster.dlat = sy;
  const double south = raster.lat0 - static_cast<double>(raster.rows - 1) * sy;
  constexpr double kPoleSlack = 1e-6;  // rounding in the tags; a tenth of a metre
  if (raster.lat0 > 90 + kPoleSlack || south < -90 - kPoleSlack) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the samples' latitudes (%.10g to %.10g) go beyond the poles: are the "
                  "coordinates degrees?",
                  south, raster.lat0);
    return core::New(text);
  }
  return {};
}

core::Error ReadSampleFormat(TIFF* tif, Raster& raster) {
  uint16_t per_pixel = 1, bits = 1, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &per_pixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (per_pixel != 1) {
    return core::New(std::to_string(per_pixel) +
                     " samples per pixel: an elevation file has one (a single band)");
  }
  if (format == SAMPLEFORMAT_INT && bits == 16) {
    raster.sample = SampleType::kInt16;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    raster.sample = SampleType::kUInt16;
  } else if (format == SAMPLEFORMAT_INT && bits == 32) {
    raster.sample = SampleType::kInt32;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    raster.sample = SampleType::kFloat32;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    raster.sample = SampleType::kFloat64;
  } else {
    const char* kind = format == SAMPLEFORMAT_INT      ? "signed integer"
                       : format == SAMPLEFORMAT_UINT   ? "unsigned integer"
                       : format == SAMPLEFORMAT_IEEEFP ? "float"
                                                       : "complex or unknown";
    return core::New("unsupported sample format: " + std::to_string(bits) + "-bit " + kind +
                     " (supported: 16-bit signed or unsigned integer, 32-bit signed integer, "
                     "32- or 64-bit float)");
  }
  if (!TIFFIsCODECConfigured(compression)) {
    return core::New("compression " + std::to_string(compression) + " is not supported");
  }
  return {};
}

core::Error ReadNodata(TIFF* tif, Raster& raster) {
  const std::optional<std::string> text = AsciiTag(tif, TIFFTAG_GDAL_NODATA);
  if (!text) return {};
  const char* begin = text->c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (end == begin || end == nullptr || *end != '\0') {
    return core::New("GDAL_NODATA \"" + *text + "\" is not a number");
  }
  raster.nodata = value;
  return {};
}

// Every strip or tile must lie inside the file: a file cut short by a copy fails here, before
// anything is written, rather than after minutes of decoding.
core::Error CheckBlocks(Handle& handle, const Raster& raster) {
  const char* kind = raster.tiled ? "tile" : "strip";
  for (int64_t i = 0; i < raster.blocks; ++i) {
    int err = 0;
    const auto strile = static_cast<uint32_t>(i);
    const uint64_t offset = TIFFGetStrileOffsetWithErr(handle.tif, strile, &err);
    const uint64_t bytes = err == 0 ? TIFFGetStrileByteCountWithErr(handle.tif, strile, &err) : 0;
    const std::string which =
        std::string(kind) + " " + std::to_string(i + 1) + " of " + std::to_string(raster.blocks);
    if (err != 0) return core::New("cannot read where " + which + " is: " + handle.TakeError());
    if (bytes == 0) return core::New(which + " was never written");
    const auto size = static_cast<uint64_t>(handle.size);
    if (offset > size || bytes > size - offset) {
      return core::New("truncated: cannot read " + which + " (it ends at byte " +
                       std::to_string(offset + bytes) + ", the file has " + std::to_string(size) +
                       ")");
    }
  }
  return {};
}

// Rounds to whole metres, halves away from zero; adding the half in double is exact for every
// float sample.
inline int16_t Metres(double v) {
  if (v >= 32767) return 32767;
  if (v <= -32767) return -32767;
  return static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
}

// The float a double nodata value becomes when written into a float file, as IEEE rounding gives
// it (a plain conversion is undefined beyond the float range, where GDAL's "-3.4028235e+38"
// lies).
float NarrowToFloat(double v) {
  constexpr double kHalfUlp = 0x1p103;  // half the distance between FLT_MAX and the next value
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > FLT_MAX) return v < FLT_MAX + kHalfUlp ? FLT_MAX : INFINITY;
  if (v < -FLT_MAX) return v > -FLT_MAX - kHalfUlp ? -FLT_MAX : -INFINITY;
  return static_cast<float>(v);
}

template <class T>
void ConvertIntegers(const unsigned char* in, int64_t n, int16_t* out,
                     std::optional<double> nodata) {
  // A nodata value that no sample of the type can hold marks nothing.
  std::optional<int64_t> marker;
  if (nodata && *nodata == std::trunc(*nodata) &&
      *nodata >= static_cast<double>(std::numeric_limits<T>::min()) &&
      *nodata <= static_cast<double>(std::numeric_limits<T>::max())) {
    marker = static_cast<int64_t>(*nodata);
  }
  for (int64_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, in + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    const auto wide = static_cast<int64_t>(v);
    if (marker && wide == *marker) {
      out[i] = kNoData;
    } else {
      out[i] = static_cast<int16_t>(std::clamp<int64_t>(wide, -32767, 32767));
    }
  }
}

template <class T>
void ConvertFloats(const unsigned char* in, int64_t n, int16_t* out, std::optional<double> nodata) {
  T marker = std::numeric_limits<T>::quiet_NaN();
  if (nodata) {
    if constexpr (sizeof(T) == 4) {
      marker = NarrowToFloat(*nodata);
    } else {
      marker = *nodata;
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, in + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    out[i] = std::isnan(v) || v == marker ? kNoData : Metres(static_cast<double>(v));
  }
}

void ConvertSamples(SampleType type, const unsigned char* in, int64_t n, int16_t* out,
                    std::optional<double> nodata) {
  switch (type) {
    case SampleType::kInt16:
      return ConvertIntegers<int16_t>(in, n, out, nodata);
    case SampleType::kUInt16:
      return ConvertIntegers<uint16_t>(in, n, out, nodata);
    case SampleType::kInt32:
      return ConvertIntegers<int32_t>(in, n, out, nodata);
    case SampleType::kFloat32:
      return ConvertFloats<float>(in, n, out, nodata);
    case SampleType::kFloat64:
      return ConvertFloats<double>(in, n, out, nodata);
  }
}

bool IsTiffMagic(const unsigned char m[4]) {
  // Classic TIFF (42) and BigTIFF (43), little- and big-endian.
  return (m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
         (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43));
}

}  // namespace

int64_t SampleBytes(SampleType type) {
  switch (type) {
    case SampleType::kInt16:
    case SampleType::kUInt16:
      return 2;
    case SampleType::kInt32:
    case SampleType::kFloat32:
      return 4;
    case SampleType::kFloat64:
      return 8;
  }
  return 8;
}

void InitializeTiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    XTIFFInitialize();
    previous_extender = TIFFSetTagExtender(ExtendTags);
  });
}

core::Result<std::unique_ptr<GeoTiffReader>> GeoTiffReader::Open(int fd, int64_t size) {
  InitializeTiff();
  if (size == 0) return core::New("the file is empty");
  unsigned char magic[4] = {};
  ssize_t got;
  do {
    got = pread(fd, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return core::OSError("read", errno);
  if (got < 4 || !IsTiffMagic(magic)) return core::New("not a TIFF file");

  auto handle = std::make_unique<Handle>(fd, size);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return core::New("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, handle.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, handle.get());
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxBlockBytes);
  // "m": never mapped, so that the file's pages do not stay in the process's memory.
  handle->tif = TIFFClientOpenExt("", "rm", handle.get(), ReadProc, WriteProc, SeekProc, CloseProc,
                                  SizeProc, MapProc, UnmapProc, options);
  TIFFOpenOptionsFree(options);
  // libtiff opens a file whose directory it could read only in part, dropping the tags it could
  // not read; what it reports as an error then is the damage, whatever it dropped.
  if (handle->tif == nullptr || !handle->error.empty()) {
    return core::New("cannot read the TIFF structure: " + handle->TakeError());
  }
  if (!handle->dropped_tag.empty()) {
    return core::New("truncated: cannot read the TIFF directory: " + handle->dropped_tag);
  }
  TIFF* tif = handle->tif;

  Raster raster;
  uint32_t width = 0, length = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) != 1 || width == 0 || length == 0) {
    return core::New("the image has no size");
  }
  raster.columns = width;
  raster.rows = length;
  if (raster.columns > kMaxSamples / raster.rows) {
    return core::New("an image of " + std::to_string(width) + " x " + std::to_string(length) +
                     " samples is too large");
  }
  if (core::Error err = ReadSampleFormat(tif, raster)) return err;

  // libgeotiff makes an empty key directory of a plain TIFF; without keys there is no coordinate
  // system at all, and the checks below would only find every key missing.
  GTIF* gtif = GTIFNewEx(tif, OnGeoTiffMessage, handle.get());
  if (gtif == nullptr) return core::New("cannot read the GeoTIFF keys: " + handle->TakeError());
  int versions[3] = {};
  int keys = 0;
  GTIFDirectoryInfo(gtif, versions, &keys);
  if (keys == 0) {
    GTIFFree(gtif);
    return core::New("no GeoTIFF keys");
  }
  core::Error err = CheckCoordinateSystem(gtif);
  if (!err) err = ReadGeoreferencing(tif, gtif, raster);
  GTIFFree(gtif);
  if (err) return err;
  if (core::Error nodata = ReadNodata(tif, raster)) return nodata;

  const int64_t sample_bytes = SampleBytes(raster.sample);
  raster.tiled = TIFFIsTiled(tif) != 0;
  if (raster.tiled) {
    uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
    const int64_t tile_bytes = int64_t{tile_width} * tile_length * sample_bytes;
    if (tile_width == 0 || tile_length == 0 || tile_bytes > kMaxBlockBytes ||
        TIFFTileSize64(tif) != static_cast<uint64_t>(tile_bytes)) {
      return core::New("tiles of " + std::to_string(tile_width) + " x " +
                       std::to_string(tile_length) + " samples are not supported");
    }
    if (int64_t{tile_length} * raster.columns * 2 > kMaxBandBytes) {
      return core::New("a row of tiles " + std::to_string(tile_length) +
                       " samples high is too large to convert at once");
    }
    raster.blocks = TIFFNumberOfTiles(tif);
  } else {
    if (TIFFScanlineSize64(tif) != static_cast<uint64_t>(raster.columns * sample_bytes)) {
      return core::New("the strips' rows are not " + std::to_string(raster.columns) +
                       " samples long");
    }
    raster.blocks = TIFFNumberOfStrips(tif);
  }
  if (core::Error blocks = CheckBlocks(*handle, raster)) return blocks;
  return std::unique_ptr<GeoTiffReader>(new GeoTiffReader(std::move(handle), raster));
}

GeoTiffReader::GeoTiffReader(std::unique_ptr<Handle> handle, Raster raster)
    : handle_(std::move(handle)), raster_(raster) {}

GeoTiffReader::~GeoTiffReader() = default;

core::Error GeoTiffReader::Convert(const Sink& sink) {
  return raster_.tiled ? ConvertTiles(sink) : ConvertStrips(sink);
}

core::Error GeoTiffReader::ConvertTiles(const Sink& sink) {
  TIFF* tif = handle_->tif;
  uint32_t tile_width = 0, tile_length = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
  const int64_t sample_bytes = SampleBytes(raster_.sample);
  const auto tile_bytes = static_cast<tmsize_t>(TIFFTileSize64(tif));
  std::vector<unsigned char> tile(static_cast<size_t>(tile_bytes));
  std::vector<int16_t> band(static_cast<size_t>(int64_t{tile_length} * raster_.columns));
  const int64_t columns = raster_.columns;
  for (int64_t y = 0; y < raster_.rows; y += tile_length) {
    const int64_t band_rows = std::min<int64_t>(tile_length, raster_.rows - y);
    for (int64_t x = 0; x < columns; x += tile_width) {
      const uint32_t index =
          TIFFComputeTile(tif, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
      handle_->error.clear();
      if (TIFFReadEncodedTile(tif, index, tile.data(), tile_bytes) != tile_bytes) {
        return core::New("cannot read tile " + std::to_string(int64_t{index} + 1) + " of " +
                         std::to_string(raster_.blocks) + ": " + handle_->TakeError());
      }
      const int64_t width = std::min<int64_t>(tile_width, columns - x);
      for (int64_t r = 0; r < band_rows; ++r) {
        ConvertSamples(raster_.sample, tile.data() + r * tile_width * sample_bytes, width,
                       band.data() + r * columns + x, raster_.nodata);
      }
    }
    if (core::Error err = sink(y, band_rows, band.data())) return err;
  }
  return {};
}

core::Error GeoTiffReader::ConvertStrips(const Sink& sink) {
  TIFF* tif = handle_->tif;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const int64_t strip_rows = std::clamp<int64_t>(rows_per_strip, 1, raster_.rows);
  const int64_t columns = raster_.columns;
  const int64_t band_rows = std::clamp<int64_t>(kStripBandBytes / (columns * 2), 1, raster_.rows);
  std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize64(tif)));
  std::vector<int16_t> band(static_cast<size_t>(band_rows * columns));
  int64_t first = 0;
  for (int64_t row = 0; row < raster_.rows; ++row) {
    handle_->error.clear();
    // Rows in order: a compressed strip decodes forwards, one row after the other.
    if (TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(row), 0) < 0) {
      return core::New("cannot read strip " + std::to_string(row / strip_rows + 1) + " of " +
                       std::to_string(raster_.blocks) + ": " + handle_->TakeError());
    }
    ConvertSamples(raster_.sample, line.data(), columns, band.data() + (row - first) * columns,
                   raster_.nodata);
    if (row - first + 1 == band_rows || row + 1 == raster_.rows) {
      if (core::Error err = sink(first, row - first + 1, band.data())) return err;
      first = row + 1;
    }
  }
  return {};
}

}  // namespace velmora::terrain::detail
