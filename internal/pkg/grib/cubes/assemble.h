#pragma once
// Assembly of a run's cube file from its downloaded forecast files: 17 of them, or one per step
// of a longer horizon.
//
// The cube is written through one shared read-write mapping of "<cube path>.part" (a PartFile:
// locked against a second writer from before it is truncated) and renamed to the cube path only
// once it is complete and flushed to disk, so that a cube file that exists is always whole: a
// failed, cancelled or interrupted assembly never leaves a file at the cube path (a failed or
// cancelled one removes its ".part" file too; a later assembly takes over a remnant left by a
// killed process). The blocks are reserved before anything is written, so a full disk is an error
// returned at once, never a fault while writing through the mapping.
//
// Files are taken in step order: the assembling thread finds one file's fields (from its section
// lengths, field_walk.h, or through ecCodes' reader for a file that is not plain) while a
// DecodePool of the usable cores decodes the fields of the files before it. Memory: at most three
// files are in hand at once (two in the pool, one being read); of a walked file only where its
// matching fields lie is held, of a file read by ecCodes its matching messages encoded, each freed
// as soon as it is decoded; plus one decoded grid (2 MB) and one encoded field per worker. The
// cube itself is never in ordinary memory.
//
// Thread safety: assemblies of different cube paths may run at once. Two assemblies of the same
// path cannot: the second fails with ErrPartFileBusy while the first writes.

#include <string>

#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace velmora::grib::cubes {

// Builds the cube file of run at CubePath from the forecast files ForecastPath(dir, run, s) of
// every step s; GridOf (grid_scan.h) says which messages count and where they go. Cells no
// message supplies hold 0.
//
// Returns success once the cube is complete on disk at CubePath. Fails, with no file left at
// CubePath and the ".part" file removed, when ctx is done (with ctx's error; the context is
// checked between files and whenever a grid is handed out for decoding), when a forecast file is
// missing or cannot be decoded, when a counting message has more values than a grid holds or a
// reference time other than run's (the error names the file and the message's position), or when
// the cube file cannot be created, reserved, mapped, flushed or renamed. Fails without touching
// the ".part" file when another writer holds it (ErrPartFileBusy).
core::Error assembleCube(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                         const std::string& cube_path);

// assembleCube with a given number of decoding workers (workers < 1 means one per usable core),
// of the steps of horizon: the cube then holds horizon.StepCount() steps in the same layout.
core::Error AssembleCubeWith(const core::Context& ctx, const std::string& dir, core::TimePoint run,
                             const std::string& cube_path, int workers, Horizon horizon = {});

// AssembleCubeWith that also builds the cycle's heights file (heights.h) at heights_path from the
// same files: the geopotential heights of the cube's levels and the 10 m winds of every step, the
// ground height of the analysis (step 0). Both are written through ".part" files; the heights
// file takes its final name first, then the cube. Fails as AssembleCubeWith does, for either
// file, with neither left at its final path; a missing field leaves its cells 0 as in the cube.
core::Error AssembleCubeAndHeights(const core::Context& ctx, const std::string& dir,
                                   core::TimePoint run, const std::string& cube_path,
                                   const std::string& heights_path, int workers,
                                   Horizon horizon = {});

}  // namespace velmora::grib::cubes
