#pragma once
// What this process has mapped and holds in memory, read from /proc/self, for tests of memory
// that must stay bounded (replaced cubes unmapped, nothing growing from cycle to cycle).
//
// Safe from any thread; each call reads the files afresh.

#include <cstdint>
#include <string_view>

namespace velmora::support {

struct FileMappings {
  int64_t count = 0;  // mappings of matching files
  int64_t bytes = 0;  // their lengths, summed
};

// The mappings of files whose path ends with suffix, including files removed since they were
// mapped (shown as "<path> (deleted)").
FileMappings MappingsOf(std::string_view suffix);

// The resident set size (VmRSS), in bytes; -1 when it cannot be read.
int64_t ResidentBytes();

}  // namespace velmora::support
