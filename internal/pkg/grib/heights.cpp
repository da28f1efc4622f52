#include "internal/pkg/grib/heights.h"

namespace velmora::grib {

core::Result<Heights> Heights::Open(const std::string& path) {
  auto mm = MappedFile::Open(path, "heights file");
  if (!mm) return mm.error();
  if (static_cast<int64_t>(mm->size()) != kHeightsBytes) {
    return core::New("heights file " + path + " is " + std::to_string(mm->size()) + " bytes, not " +
                     std::to_string(kHeightsBytes) + ": it is not whole");
  }
  return Heights(std::move(mm).value());
}

}  // namespace velmora::grib
