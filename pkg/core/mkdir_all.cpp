#include "pkg/core/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "pkg/core/filepath.h"
#include "pkg/core/system.h"

namespace velmora::core {

Error MkdirAll(std::string_view dir, mode_t perm) {
  const std::string path = CleanPath(dir);
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    // EEXIST covers a parent that is a file as well; the final check below reports it.
    if (mkdir(part.c_str(), perm) != 0 && errno != EEXIST) return OSError("mkdir " + part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return OSError("mkdir " + path, errno);
  if (!S_ISDIR(st.st_mode)) return New("mkdir " + path + ": not a directory");
  return {};
}

}  // namespace velmora::core
