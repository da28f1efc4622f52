#pragma once
// The cube files of a data directory as the service judges them: which is the newest at start,
// and how old one is. Safe from any thread; only reads the file system.

#include <optional>
#include <string>

#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib::cubes {

struct CubeFile {
  std::string path;
  core::TimePoint modified;
};

// The "*.cube" entry of dir (for another horizon than the default, "*<CubeExtension(horizon)>")
// with the latest modification time; among equal times the one whose path sorts first. The
// directory is listed rather than globbed, so that its own name may hold any character. Fails with
// "open <dir>: <reason>" when dir cannot be listed, errcodes::ErrNoCubeFilesFound when no entry
// ends in that extension, and errcodes::ErrNoValidCubeFilesFound when none of them could be
// queried.
core::Result<CubeFile> NewestCubeFile(const std::string& dir, Horizon horizon = {});

// The modification time of path, or nullopt when its status cannot be queried.
std::optional<core::TimePoint> ModificationTime(const std::string& path);

}  // namespace velmora::grib::cubes
