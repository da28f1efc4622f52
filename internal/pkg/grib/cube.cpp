#include "internal/pkg/grib/cube.h"

#include <utility>

namespace velmora::grib {
namespace {

core::Error CheckIndex(int64_t variable, int64_t step, int64_t level, int64_t step_count) {
  if (variable < 0 || variable >= kCubeVariables || step < 0 || step >= step_count || level < 0 ||
      level >= kCubeLevels) {
    return core::New("cube index out of range: variable " + std::to_string(variable) + ", step " +
                     std::to_string(step) + ", level " + std::to_string(level));
  }
  return {};
}

}  // namespace

core::Result<CubeGrid> cube::Grid(int64_t variable, int64_t step, int64_t level) const {
  if (auto err = CheckIndex(variable, step, level, StepCount())) return err;
  if (mm_.data() == nullptr) return core::New("cube is closed");
  const int64_t start = CubeOffset(variable, step, level, 0, StepCount());
  const int64_t available = (size() - start) / 4;
  if (available <= 0) {
    return core::New("cube grid (variable " + std::to_string(variable) + ", step " +
                     std::to_string(step) + ", level " + std::to_string(level) +
                     ") lies beyond the end of the " + std::to_string(size()) + "-byte cube file");
  }
  const unsigned char* base = mm_.data() + start;
  return CubeGrid{reinterpret_cast<const float*>(base),
                  available < kGridValues ? available : kGridValues};
}

core::Result<float> cube::Value(int64_t variable, int64_t step, int64_t level, int64_t j) const {
  if (j < 0 || j >= kGridValues) {
    return core::New("cube grid value " + std::to_string(j) + " out of range");
  }
  auto g = Grid(variable, step, level);
  if (!g) return g.error();
  if (j >= g->count) {
    return core::New("cube value at byte " +
                     std::to_string(CubeOffset(variable, step, level, j, StepCount())) +
                     " lies beyond the end of the " + std::to_string(size()) + "-byte cube file");
  }
  return g->values[j];
}

core::Result<cube> openCube(const std::string& path, Horizon horizon) {
  auto mm = MappedFile::Open(path, "cube file");
  if (!mm) return mm.error();
  return cube(std::move(mm).value(), horizon);
}

}  // namespace velmora::grib
