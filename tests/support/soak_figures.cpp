/*
 * Reads one process's figures from several /proc files in turn. Only the status file decides
 * whether there is a result; figures from the others stay 0 when their source cannot be opened.
 * The files are read one after another, so the figures of a busy process are not from a single
 * instant.
 */
#include "tests/support/soak_figures.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora::support {
namespace {

// The kB value of a "Name:   123 kB" line, when line is that field.
std::optional<double> FieldKiB(const std::string& line, std::string_view name) {
  // The colon must follow the name directly, so "Pss" does not match a "Pss_Anon:" line. The size
  // test keeps that index inside the line.
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
    return std::nullopt;
  }
  return std::strtod(line.c_str() + name.size() + 1, nullptr);
}

}  // namespace

std::optional<ProcessFigures> ReadProcessFigures(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  std::ifstream status(proc + "/status");
  if (!status) return std::nullopt;
  bool any = false;
  for (std::string line; std::getline(status, line);) {
    if (auto v = FieldKiB(line, "VmRSS")) f.rss_mb = *v / 1024, any = true;
    if (auto v = FieldKiB(line, "RssAnon")) f.anon_mb = *v / 1024;
    if (auto v = FieldKiB(line, "RssFile")) f.file_mb = *v / 1024;
    if (auto v = FieldKiB(line, "VmSize")) f.vm_gb = *v / (1024 * 1024);
  }
  // A zombie has no memory lines left.
  if (!any) return std::nullopt;

  std::ifstream rollup(proc + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (auto v = FieldKiB(line, "Pss")) f.pss_mb = *v / 1024;
  }

  // "start-end perms offset dev inode path", the path ending in " (deleted)" once removed.
  std::ifstream maps(proc + "/maps");
  // A removed file mapped twice is one entry here but two in cube_mappings.
  std::set<std::string> removed;  // by device and inode
  for (std::string line; std::getline(maps, line);) {
    const bool deleted = line.ends_with(" (deleted)");
    // Drops the 10 bytes of " (deleted)", so that the test for ".cube" sees the path's real end.
    if (deleted) line.resize(line.size() - 10);
    if (!line.ends_with(".cube")) continue;
    ++f.cube_mappings;
    if (deleted) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      removed.insert(dev + " " + inode);
    }
  }
  f.removed_cubes_mapped = static_cast<int>(removed.size());

  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++f.open_files;
    }
    closedir(d);
  }
  return f;
}

}  // namespace velmora::support
