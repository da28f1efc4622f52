#pragma once
// Forecast fixture: a full set of GFS-like forecast files with real winds, written through
// ecCodes, for tests that run the service's whole weather pipeline and then fly through it.
//
// The winds are horizontally uniform on each isobaric level and change with height and time:
// a westerly that peaks in a jet near 250 hPa, turns easterly in the upper stratosphere, and
// veers with height, all swinging slowly with the forecast step. A flight through them drifts
// and turns as a real one does, while each message stays a few hundred bytes (ecCodes packs a
// constant field with no bits per value), so the 17 files of a cycle take well under a second
// to write and the service's download and assembly run exactly as they do on NOMADS files.
//
// Safe to call from several threads for different directories.

#include <cstdint>
#include <string>

#include "internal/pkg/grib/dataset.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/error.h"

namespace velmora::support {

// The wind that the fixture gives at a pressure level (hPa) and forecast step (hours after the
// run).
grib::Wind FixtureWindAt(double pressure_hpa, int64_t step_hours);

// The grid of every message: the full 0.5 degree grid unless a test wants its cube written in a
// blink (a smaller grid fills only the start of each of the cube's grids, the rest stays zero).
struct FixtureGrid {
  int64_t ni = 720;  // points along a parallel
  int64_t nj = 361;  // points along a meridian
};

// What the files carry besides the winds when a test asks for the heights: each level's
// geopotential height as in an isothermal column of temperature_k with sea_level_pa at sea level,
// 10 m winds equal to the 1000 hPa winds, and, in the analysis, the ground at ground_gpm
// everywhere.
struct FixtureHeights {
  double temperature_k = 230;
  double sea_level_pa = 101325;
  double ground_gpm = 300;

  // The geopotential height the column gives a level of pressure_hpa.
  double LevelHeight(double pressure_hpa) const;
};

// Writes "gfs.tHHz.pgrb2.0p50.fFFF" for every cycle hour HH (00, 06, 12, 18) and every step of
// horizon into dir, which must exist: u and v on each of the cube's 34 levels, every value of a
// field FixtureWindAt rounded to two decimals, and with heights what they say. The hours share
// one set of files through hard links. Fails with the reason.
core::Error WriteForecastFixture(const std::string& dir, FixtureGrid grid = {},
                                 const FixtureHeights* heights = nullptr,
                                 grib::Horizon horizon = {});

}  // namespace velmora::support
