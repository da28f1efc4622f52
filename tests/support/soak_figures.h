#pragma once
// The figures of a running process that a soak follows, read from /proc: its resident memory (all
// of it, anonymous, file-backed, and the proportional set, which counts a page of a file mapped
// several times once), its address space, its open files and its mappings of cube files (one per
// dataset the service holds mapped, current or replaced) and the removed cube files among them.
//
// A plain function of the process's state: safe from any thread.

#include <sys/types.h>

#include <optional>

namespace velmora::support {

struct ProcessFigures {
  double rss_mb = 0;   // VmRSS
  double anon_mb = 0;  // RssAnon
  double file_mb = 0;  // RssFile
  double pss_mb = 0;   // Pss of smaps_rollup
  double vm_gb = 0;    // VmSize
  int open_files = 0;
  int cube_mappings = 0;  // mappings of a "*.cube" file, removed ones included
  // Cube files removed from the directory that are still mapped: their disk space is not free.
  int removed_cubes_mapped = 0;
};

// nullopt when the process is gone or /proc cannot be read.
std::optional<ProcessFigures> ReadProcessFigures(pid_t pid);

}  // namespace velmora::support
