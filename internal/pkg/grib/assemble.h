#pragma once
// Assembly of a run's cube file from its 17 downloaded forecast files.
//
// The cube is written through one shared read-write mapping of "<cube path>.part" and renamed to
// the cube path only once it is complete and flushed to disk, so that a cube file that exists is
// always whole: a failed or interrupted assembly never leaves a file at the cube path (a failed
// one removes its ".part" file too; a later assembly truncates a remnant left by a killed
// process). The blocks are reserved before anything is written, so a full disk is an error
// returned at once, never a fault while writing through the mapping.
//
// Files are taken in step order. The matching messages of one file are decoded in parallel by a
// pool of the usable cores, each worker holding one message's values at a time, so that at most
// one file's messages are in memory; messages for the same variable, step and level are applied
// in stream order, so the outcome equals a sequential pass: a later message wins, and a shorter
// later message overwrites only the start of the grid.
//
// Thread safety: assemblies of different cube paths may run at once; two assemblies of the same
// path must not (the update lock keeps them apart).

#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace velmora::grib {

// Builds the cube file of run at cubePath from the forecast files dir/fileName(run, s) of every
// step s. Messages count when their product definition template is 0, their parameter category 2
// (momentum), their number 2 (u, variable 0) or 3 (v, variable 1), their first fixed surface of
// type 100 (isobaric) and their surface value, read as pascals with its scale factor ignored,
// rounds to one of `pressureLevels` in hPa. Cells no message supplies hold 0.
//
// Returns success once the cube is complete on disk at cubePath. Fails, with no file left at
// cubePath or at cubePath + ".part", when a forecast file is missing or cannot be decoded, when a
// message has more values than a grid holds (the error names the file and the message's
// position), or when the cube file cannot be created, reserved, mapped, flushed or renamed.
core::Error assembleCube(const std::string& dir, core::TimePoint run, const std::string& cubePath);

// assembleCube with a given number of decoding workers; workers < 1 means one per usable core.
core::Error assembleCubeWith(const std::string& dir, core::TimePoint run,
                             const std::string& cubePath, int workers);

// The number of cores this process may run on (its CPU affinity), at least 1.
int usableCores();

}  // namespace velmora::grib
