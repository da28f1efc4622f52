#pragma once
// Forecast file inventories: the text index that NOMADS publishes beside each forecast file as
// "<file>.idx", one line per field, and the byte ranges of the cube's winds that it locates.
//
//   23:3998811:d=2025062212:HGT:500 mb:6 hour fcst:
//   24.1:4012345:d=2025062212:UGRD:500 mb:6 hour fcst:
//   24.2:4012345:d=2025062212:VGRD:500 mb:6 hour fcst:
//
// The fields are: message number (with ".k" for the k-th field of a message that holds several),
// byte offset of the message in the file, "d=" and the cycle, variable, level, forecast, and
// possibly more. The fields of one message share its offset; a message ends where the next offset
// begins, the last one at the end of the file.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/pkg/grib/decode/grid_scan.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib::decode {

// Bytes first..last of a file, both included; last -1 means "to the end of the file".
struct ByteRange {
  int64_t first = 0;
  int64_t last = -1;
  bool operator==(const ByteRange&) const = default;
};

// The messages of a forecast file that hold a field the cube keeps (u or v wind on one of the
// cube's levels), in file order, and the same bytes as few ranges as possible: messages that
// follow each other in the file share one range.
struct WindRanges {
  std::vector<ByteRange> messages;
  std::vector<ByteRange> merged;
};

// Reads an inventory of the forecast file of run. A field counts when its variable is UGRD or
// VGRD and its level is "<pressure> mb" with the pressure rounding (halves away from zero) to one
// of `pressureLevels`, the rule the assembly applies to the messages themselves; with
// select.heights also HGT on such a level and UGRD or VGRD at "10 m above ground", with
// select.ground HGT at "surface". A message counts when one of its fields does, and then comes
// whole.
//
// Fails, naming the line, when the text is empty, a line does not have the form above, offsets
// go backwards, fields of different messages share an offset, a line's cycle is not run, or no
// field counts.
core::Result<WindRanges> ParseInventory(std::string_view inventory, core::TimePoint run,
                                        const Selection& select = {});

}  // namespace velmora::grib::decode
