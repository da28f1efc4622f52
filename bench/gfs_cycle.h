#pragma once
// A full-size cycle of GFS-like forecast files for the benchmarks: 17 files of about 180 fields
// each (u and v on 35 isobaric levels as two-field messages, after height, temperature and
// humidity on each level as GFS files order them, plus surface fields), all on the full 0.5-degree
// grid with spatial-differencing packing. Generated once into a cache directory and kept between
// runs.

#include <string>

#include "pkg/core/clock.h"

namespace velmora::bench {

// 2025-06-22 12:00 UTC: the cycle the files are of.
inline constexpr core::TimePoint kRun{std::chrono::seconds(1750593600)};

// Makes sure dir holds the 17 files of kRun (gfs.t12z.pgrb2.0p50.fSSS), generating them when the
// cache is missing, incomplete or of an older version. Ends the process with a message on
// standard error when they cannot be written.
void EnsureCycle(const std::string& dir);

}  // namespace velmora::bench
