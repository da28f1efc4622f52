/*
 * Picks the newest cube file in two passes: the directory is read to the end and closed, then the
 * sorted candidates are queried one by one through ModificationTime.
 */
#include "internal/pkg/grib/cubes/cube_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "pkg/core/filepath.h"
#include "pkg/core/system.h"

namespace velmora::grib::cubes {

std::optional<core::TimePoint> ModificationTime(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link reports its target's time and a dangling one gives
  // nullopt.
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

core::Result<CubeFile> NewestCubeFile(const std::string& dir, Horizon horizon) {
  const std::string ext = CubeExtension(horizon);
  std::vector<std::string> paths;
  {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return core::OSError("open " + dir, errno);
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      // The strict size check skips an entry named just like the extension: "a.cube" passes,
      // ".cube" does not.
      if (name.size() > ext.size() && name.ends_with(ext)) {
        paths.push_back(core::JoinPath(dir, name));
      }
    }
    closedir(d);
  }
  if (paths.empty()) return errcodes::ErrNoCubeFilesFound;
  // readdir returns entries in no set order; sorting makes the choice among equal times
  // repeatable.
  std::sort(paths.begin(), paths.end());

  std::optional<CubeFile> newest;
  for (std::string& p : paths) {
    // A file deleted since the listing gives nullopt here and is passed over.
    const auto modified = ModificationTime(p);
    // Only a strictly later time replaces the one kept: ties go to the first in sorted order.
    if (modified && (!newest || *modified > newest->modified)) newest = CubeFile{p, *modified};
  }
  if (!newest) return errcodes::ErrNoValidCubeFilesFound;
  return *newest;
}

}  // namespace velmora::grib::cubes
