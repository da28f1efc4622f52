/*
 * Computes a synthetic wind from pressure and forecast step and writes it as one GRIB2 file per
 * step, with three further names linked to the same file. Within a step the optional height
 * messages are encoded first, then u and v level by level. The messages are joined in memory and
 * reach the disk in a single write. The first error ends the run and leaves the files already
 * written in place.
 */
#include "tests/support/forecast_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"
#include "tests/support/gribgen.h"

namespace velmora::support {
namespace {

std::string FileName(const char* hour, int64_t step) {
  char name[64];
  std::snprintf(name, sizeof name, "gfs.t%sz.pgrb2.0p50.f%03lld", hour,
                static_cast<long long>(step));
  return name;
}

}  // namespace

// At 250 hPa and step 0 the jet term is 32 and the stratosphere term about -0.1, so u is about
// 37.9 m/s; at 10 hPa the jet has faded and u is about -7.9. The swing repeats after 24 hours,
// scaling u by 1.15 at step 6 and 0.85 at step 18. The logarithms need p above zero.
grib::Wind FixtureWindAt(double p, int64_t step) {
  const double kPi = 3.14159265358979323846;
  const double height = std::log(1000.0 / p);  // grows with altitude: 0 at 1000 hPa, ~6.2 at 2
  const double jet = 32.0 * std::exp(-std::pow(std::log(p / 250.0), 2) / 0.35);
  // Above about 50 hPa the summer stratosphere turns easterly.
  const double stratosphere = -14.0 / (1.0 + std::exp(-3.0 * std::log(50.0 / p)));
  const double swing = 1.0 + 0.15 * std::sin(2.0 * kPi * static_cast<double>(step) / 24.0);
  grib::Wind w;
  w.u = (6.0 + jet + stratosphere) * swing;
  w.v = 4.0 * std::sin(1.3 * height + static_cast<double>(step) / 12.0);
  return w;
}

// At 230 K the scale is about 6732 m, which puts 1000 hPa near 89 m when sea level is at 101325
// Pa. A level with more pressure than sea level gets a negative height.
double FixtureHeights::LevelHeight(double pressure_hpa) const {
  // R T / g0 of dry air: the column's scale height.
  const double scale = 8.3144598 / 0.0289644 * temperature_k / 9.80665;
  return scale * std::log(sea_level_pa / (pressure_hpa * 100));
}

core::Error WriteForecastFixture(const std::string& dir, FixtureGrid grid,
                                 const FixtureHeights* heights, grib::Horizon horizon) {
  const std::string first_hour = "00";
  for (int64_t step : horizon.Steps()) {
    std::string bytes;
    // One constant field of the fixture's grid.
    const auto add = [&](int64_t category, int64_t number, int64_t surface_type, int64_t value,
                         double field) -> core::Error {
      GribField f;
      f.category = category;
      f.number = number;
      f.surface_type = surface_type;
      f.surface_value = value;
      f.forecast_hours = step;
      f.ni = grid.ni;
      f.nj = grid.nj;
      f.values.assign(static_cast<size_t>(grid.ni * grid.nj), std::round(field * 100.0) / 100.0);
      core::Result<std::string> message = EncodeWithEccodes(f, GribPacking::kSimple);
      if (!message.ok()) return message.error();
      bytes += *message;
      return {};
    };
    if (heights != nullptr) {
      for (double level : grib::pressureLevels) {
        // The surface value is in Pa, so 1000 hPa becomes 100000. Rounding keeps a product just
        // short of a whole number from losing one.
        const auto pa = static_cast<int64_t>(std::llround(level * 100));
        if (core::Error err = add(3, 5, 100, pa, heights->LevelHeight(level))) return err;
      }
      const grib::Wind low = FixtureWindAt(grib::pressureLevels[0], step);
      if (core::Error err = add(2, 2, 103, 10, low.u)) return err;
      if (core::Error err = add(2, 3, 103, 10, low.v)) return err;
      if (step == 0) {
        if (core::Error err = add(3, 5, 1, 0, heights->ground_gpm)) return err;
      }
    }
    for (double level : grib::pressureLevels) {
      const grib::Wind w = FixtureWindAt(level, step);
      for (int component = 0; component < 2; ++component) {
        GribField f;
        f.number = component == 0 ? 2 : 3;
        f.surface_value = static_cast<int64_t>(std::llround(level * 100));
        f.forecast_hours = step;
        f.ni = grid.ni;
        f.nj = grid.nj;
        // Two decimals, as GFS files carry them; the packing keeps a constant field exactly.
        f.values.assign(static_cast<size_t>(grid.ni * grid.nj),
                        std::round((component == 0 ? w.u : w.v) * 100.0) / 100.0);
        core::Result<std::string> message = EncodeWithEccodes(f, GribPacking::kSimple);
        if (!message.ok()) return message.error();
        bytes += *message;
      }
    }
    const std::string path = dir + "/" + FileName(first_hour.c_str(), step);
    if (core::Error err = WriteFileBytes(path, bytes)) return err;
    for (const char* hour : {"06", "12", "18"}) {
      const std::string link = dir + "/" + FileName(hour, step);
      // link fails if the name already exists, so a directory that holds a fixture cannot be
      // filled a second time.
      if (::link(path.c_str(), link.c_str()) != 0) {
        return core::New("link " + link + ": " + core::ErrnoText(errno));
      }
    }
  }
  return {};
}

}  // namespace velmora::support
