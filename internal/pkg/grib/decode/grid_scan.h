#pragma once
// Which messages of a forecast file go into the cube, and where: the classification of a
// message by its header fields, and the scan of one file into the grids its messages fill.
//
// Pure functions of their arguments and the file's bytes; safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/grib/decode/decoder.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib::decode {

// What a message fills: a wind grid of the cube, or, with the heights, a grid of its heights file
// (heights.h).
enum class GridField : uint8_t {
  kNone,    // the assembly skips it
  kWind,    // u or v on one of the cube's levels
  kHeight,  // the geopotential height of one of the cube's levels
  kWind10,  // u or v 10 m above the ground
  kGround,  // the model's ground height
};

// Where a message goes.
struct GridIndex {
  GridField field = GridField::kNone;
  int variable = -1;  // 0 = u, 1 = v: of kWind and kWind10
  int level = -1;     // position in `pressureLevels`: of kWind and kHeight
};

// What the assembly takes of a forecast file beyond the cube's winds.
struct Selection {
  bool heights = false;  // the levels' heights and the 10 m winds
  bool ground = false;   // the ground height (the analysis' file has it)
};

// The grid of a message, or kNone when the assembly skips it. A wind counts when its product
// definition template is 0, its parameter category 2 (momentum), its number 2 (u) or 3 (v), its
// first fixed surface of type 100 (isobaric) and its surface value, read as pascals with its scale
// factor ignored, rounds (halves away from zero) to one of `pressureLevels` in hPa. With
// select.heights, so does a geopotential height (category 3, number 5) on such a level, and a u
// or v on a surface of type 103 (above the ground) of value 10 (metres); with select.ground, a
// geopotential height on a surface of type 1 (the ground).
GridIndex GridOf(const Message& m, const Selection& select = {});

// The messages of one file that go to one grid, in stream order.
struct GridWork {
  GridIndex grid;
  std::vector<Message> messages;
};

// Reads every message header of the forecast file at path in stream order and groups the
// messages that count by grid, each group in stream order, groups in the order of their first
// message. A plain file (field_walk.h) is walked by its section lengths and its messages read
// their bytes again when decoded; any other file, and one with a counting field whose number of
// values its sections leave in doubt, is read through MessageReader and its encoded messages are
// kept. Everything else is dropped as it is read. Fails when the file cannot be opened or decoded,
// when a counting message has more values than a grid holds, or when its reference time is not run
// (so that no mix of cycles reaches a cube); both errors name the file and the message's position.
// Takes what select says besides the winds.
core::Result<std::vector<GridWork>> ScanForecastFile(const std::string& path, core::TimePoint run,
                                                     const Selection& select = {});

// Whether the forecast file at path holds what select asks for beyond the winds: with
// select.heights the geopotential height of at least one of the cube's levels and both 10 m wind
// components, with select.ground the ground height. Reads the headers only (of a plain file by its
// section lengths, of any other through ecCodes' reader). Fails when the file cannot be read.
core::Result<bool> HoldsSelection(const std::string& path, const Selection& select);

}  // namespace velmora::grib::decode
