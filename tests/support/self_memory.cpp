/*
 * Scans the text the kernel renders under /proc/self line by line and turns the matching figures
 * into bytes.
 */
#include "tests/support/self_memory.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::support {

FileMappings MappingsOf(std::string_view suffix) {
  constexpr std::string_view kDeleted = " (deleted)";
  FileMappings out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::string_view l = line;
    if (l.ends_with(kDeleted)) l.remove_suffix(kDeleted.size());
    const size_t slash = l.find('/');
    // Lines without a slash, such as [heap] or plain anonymous memory, are skipped even when
    // suffix is empty.
    if (slash == std::string_view::npos || !l.ends_with(suffix)) continue;
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    ++out.count;
    // The end address is exclusive: a range 1000-3000 adds 0x2000, which is 8192 bytes.
    out.bytes += static_cast<int64_t>(end - start);
  }
  return out;
}

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    int64_t kb = -1;
    in >> kb;
    // The kernel counts in KiB here: 2048 becomes 2097152 bytes.
    return kb < 0 ? -1 : kb * 1024;
  }
  return -1;
}

}  // namespace velmora::support
