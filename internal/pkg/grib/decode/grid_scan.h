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

// Where a message goes in the cube.
struct GridIndex {
  int variable = -1;  // 0 = u, 1 = v
  int level = -1;     // position in `pressureLevels`
};

// The grid of a message, or {-1, -1} when the assembly skips it. A message counts
// when its product definition template is 0, its parameter category 2 (momentum), its number 2
// (u) or 3 (v), its first fixed surface of type 100 (isobaric) and its surface value, read as
// pascals with its scale factor ignored, rounds (halves away from zero) to one of
// `pressureLevels` in hPa.
GridIndex GridOf(const Message& m);

// The messages of one file that go to one grid, in stream order.
struct GridWork {
  int variable = 0;
  int level = 0;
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
core::Result<std::vector<GridWork>> ScanForecastFile(const std::string& path, core::TimePoint run);

}  // namespace velmora::grib::decode
