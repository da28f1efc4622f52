#pragma once
// Retention: removing the data directory's files of old cycles, so that a service that runs for
// months keeps a bounded directory.
//
// Only files named in one of the service's own forms are ever considered, and only regular files
// (a symbolic link or a directory of such a name is left alone):
// - cube files of the rules' horizon, "YYYYMMDD_HH.cube" (HH 00, 06, 12 or 18) or
//   "YYYYMMDD_HH.h240" (util.h): removed when the cycle in the name is older than the newest
//   `keep` cycles, whoever wrote them; the cubes of other horizons are another instance's;
// - forecast files "gfs.tHHz.pgrb2.0p50.fSSS" of the cube's hours and the horizon's steps:
//   removed when the reference time of their first message is older than the newest `keep`
//   cycles (a file that cannot be read has none and stays: the next download of its name
//   replaces it);
// - heights files of the horizon, "YYYYMMDD_HH.heights" or "YYYYMMDD_HH.h240.heights", when the
//   rules say so (an instance that does not build them leaves them to those that do): removed
//   with their cycle, as its cube;
// - "<one of those names>.part": removed when it is stale, that is when no writer holds its flock
//   (part_file.h) and it was last modified more than `stale_after` ago; it is removed while the
//   lock is held here, so no writer can take it over in between.
// The cycles are those named by the directory's cube files together with the installed one; the
// newest `keep` of them are kept. The installed cycle's cube is never removed.
//
// Removing a cube that another process still maps is harmless: its mapping keeps the data until
// that process lets go. Two runs on one directory must not overlap (the update runs this while it
// holds the Redis lock); otherwise safe from any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace velmora::grib::cubes {

struct PruneRules {
  std::string dir;
  int64_t keep = 0;               // cycles to keep; at least 1
  core::TimePoint installed_run;  // the cycle whose cube is in use
  core::TimePoint now;            // for the age of ".part" files
  core::Duration stale_after{};   // a ".part" file younger than this is left alone
  bool heights = false;           // heights files (heights.h) go with their cycles too
  Horizon horizon;                // whose cube and heights files these are
};

struct PruneResult {
  std::vector<std::string> removed;                         // base names, sorted
  int64_t bytes = 0;                                        // their lengths, summed
  std::vector<std::pair<std::string, core::Error>> failed;  // base name, why it stayed
};

// Removes what the rules above say of rules.dir. A directory that cannot be listed is reported as
// one failure under its own path; nothing else fails the run.
PruneResult PruneOldCycles(const PruneRules& rules);

}  // namespace velmora::grib::cubes
