#pragma once
// The heights file: the companion of a cycle's cube, holding what the winds alone do not say about
// the atmosphere and the ground. Like the cube it is one headerless array of little-endian
// binary32 numbers on the 0.5° grid, each grid in its source message's order, outermost first:
//
//   heights     [step][level][grid value]     the geopotential height of each of the cube's
//                                             levels (gpm), steps × kCubeLevels grids;
//   wind 10 m   [variable][step][grid value]  u and v 10 m above the ground (m/s), 2 × steps;
//   ground      [grid value]                  the model's ground height (gpm), from the analysis.
//
// 637,323,840 bytes for 17 steps, 0.53 of the cube (3,032,746,560 for the 81 steps of 240 hours).
// binary32 holds a height of 50 km to 4 mm. Its name is the cube's with ".heights" for ".cube"
// (HeightsPath), so no instance takes it for a cube. It is written through a ".part" file and
// renamed like the cube, before the cube, and a file of any other length than the layout's is not
// whole and is not used.
//
// A `Heights` is an open heights file mapped read-only as a whole; its reads are const and may
// run on any number of threads at once. Retire and Close as for the cube.

#include <cstdint>
#include <string>
#include <utility>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/mapped_file.h"
#include "pkg/core/result.h"

namespace velmora::grib {

// The sizes of the heights file of a cube of step_count steps.
constexpr int64_t HeightsLevelsBytes(int64_t step_count) {
  return step_count * kCubeLevels * kGridBytes;
}
constexpr int64_t HeightsWind10Bytes(int64_t step_count) {
  return kCubeVariables * step_count * kGridBytes;
}
constexpr int64_t HeightsBytes(int64_t step_count) {
  return HeightsLevelsBytes(step_count) + HeightsWind10Bytes(step_count) + kGridBytes;
}
inline constexpr int64_t kHeightsBytes = HeightsBytes(kCubeSteps);
static_assert(kHeightsBytes == 637'323'840, "a heights file of 17 steps is 637,323,840 bytes");
static_assert(kHeightsBytes * 10 <= kCubeBytes * 6, "a heights file is at most 0.6 of its cube");

static_assert(HeightsBytes(Horizon::kLongestStepCount) == 3'032'746'560,
              "a heights file of 81 steps is 3,032,746,560 bytes");

// Byte offsets of value j in the heights file of step_count steps: the height of level index p at
// step index t; the 10 m wind component v (0 = u, 1 = v) at step index t; the ground.
constexpr int64_t HeightOffset(int64_t t, int64_t p, int64_t j) {
  return (t * kCubeLevels + p) * kGridBytes + 4 * j;
}
constexpr int64_t Wind10Offset(int64_t v, int64_t t, int64_t j, int64_t step_count = kCubeSteps) {
  return HeightsLevelsBytes(step_count) + (v * step_count + t) * kGridBytes + 4 * j;
}
constexpr int64_t GroundOffset(int64_t j, int64_t step_count = kCubeSteps) {
  return HeightsLevelsBytes(step_count) + HeightsWind10Bytes(step_count) + 4 * j;
}

class Heights {
 public:
  Heights() = default;
  Heights(const Heights&) = delete;
  Heights& operator=(const Heights&) = delete;
  Heights(Heights&&) noexcept = default;
  Heights& operator=(Heights&&) noexcept = default;

  // Opens and maps the heights file at path, in the layout of horizon's steps. Fails like the
  // cube's opening ("open heights file <path>: …"), and with "heights file <path> is N bytes,
  // not M: it is not whole" for a file of another length than the layout's. The caller owns the
  // result.
  static core::Result<Heights> Open(const std::string& path, Horizon horizon = {});

  Horizon horizon() const { return horizon_; }

  // The grids, always whole (the length was checked at Open); nullptr once closed.
  const float* Level(int64_t t, int64_t p) const { return At(HeightOffset(t, p, 0)); }
  const float* Wind10(int64_t v, int64_t t) const {
    return At(Wind10Offset(v, t, 0, horizon_.StepCount()));
  }
  const float* Ground() const { return At(GroundOffset(0, horizon_.StepCount())); }

  core::Error Retire() { return mm_.Retire("heights", "heights file"); }
  core::Error Close() { return mm_.Close("heights file"); }

 private:
  Heights(MappedFile mm, Horizon horizon) : mm_(std::move(mm)), horizon_(horizon) {}
  const float* At(int64_t offset) const {
    return mm_.data() == nullptr ? nullptr : reinterpret_cast<const float*>(mm_.data() + offset);
  }

  MappedFile mm_;
  Horizon horizon_;
};

}  // namespace velmora::grib
