/*
 * Maps a heights file and accepts it only at the exact length the horizon's step count gives,
 * since the accessors compute offsets from that count without checking bounds.
 */
#include "internal/pkg/grib/heights.h"

namespace velmora::grib {

core::Result<Heights> Heights::Open(const std::string& path, Horizon horizon) {
  auto mm = MappedFile::Open(path, "heights file");
  if (!mm) return mm.error();
  const int64_t whole = HeightsBytes(horizon.StepCount());
  if (static_cast<int64_t>(mm->size()) != whole) {
    return core::New("heights file " + path + " is " + std::to_string(mm->size()) + " bytes, not " +
                     std::to_string(whole) + ": it is not whole");
  }
  return Heights(std::move(mm).value(), horizon);
}

}  // namespace velmora::grib
