#pragma once
// The wind cube: one forecast cycle's u and v wind components on the 0.5-degree grid at the 34
// isobaric levels and 17 forecast steps, as one headerless array of little-endian binary32
// numbers, 1,201,870,080 bytes long. A longer horizon (util.h) holds more steps in the same
// layout: 81 steps of a 240-hour horizon are 5,726,557,440 bytes. Dimensions, outermost first:
// variable (0 = u, 1 = v), step (position in `steps`), level (position in `pressureLevels`), grid
// value (the source message's order: 361 rows of 720 columns).
//
// A `cube` is an open cube file mapped read-only as a whole. Readers reach a grid by offset
// arithmetic on the mapping, without parsing or copying. A file shorter than the full size can be
// opened too; every read is checked against the mapped length, so reading past the end of a short
// file is an error, never a fault.
//
// Thread safety: the read operations are const and may run on any number of threads at once
// without locking. Close must not run while any reader still uses the cube, and the pointers that
// Grid() hands out are valid only until Close (or destruction).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/pkg/grib/mapped_file.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/result.h"

namespace velmora::grib {

// The cube is read in place as floats; the service runs on little-endian hosts only.
static_assert(std::endian::native == std::endian::little,
              "the cube file is little-endian and is read in place");

inline constexpr int64_t kCubeVariables = 2;
// One step per entry of `steps` and one level per entry of `pressureLevels`, in their order.
inline constexpr int64_t kCubeSteps = static_cast<int64_t>(steps.size());
inline constexpr int64_t kCubeLevels = static_cast<int64_t>(pressureLevels.size());
inline constexpr int64_t kCubeLat = 361;
inline constexpr int64_t kCubeLon = 720;
inline constexpr int64_t kGridValues = kCubeLat * kCubeLon;
inline constexpr int64_t kGridBytes = kGridValues * 4;
inline constexpr int64_t kStepBytes = kCubeLevels * kGridBytes;

// The sizes of a cube of step_count steps. The steps are the outer dimension inside a variable,
// so a forecast that runs longer adds steps and changes nothing else of the layout.
constexpr int64_t CubeBytesPerVar(int64_t step_count) { return step_count * kStepBytes; }
constexpr int64_t CubeBytes(int64_t step_count) {
  return kCubeVariables * CubeBytesPerVar(step_count);
}

inline constexpr int64_t kBytesPerVar = CubeBytesPerVar(kCubeSteps);
inline constexpr int64_t kCubeBytes = CubeBytes(kCubeSteps);

// The cube file's layout is fixed: other instances, and files already on disk, read it by these
// numbers. A change of the step or level lists must be a deliberate change of the format.
static_assert(kCubeSteps == 17 && kCubeLevels == 34, "the cube holds 17 steps of 34 levels");
static_assert(kGridValues == 259'920 && kGridBytes == 1'039'680, "a grid is 361 x 720 binary32");
static_assert(kStepBytes == 35'349'120 && kBytesPerVar == 600'935'040 &&
                  kCubeBytes == 1'201'870'080,
              "a cube file is 1,201,870,080 bytes");

static_assert(CubeBytes(Horizon::kLongestStepCount) == 5'726'557'440,
              "a cube of the longest horizon is 5,726,557,440 bytes");

// The byte offset of value j of variable v, step index t and level index p in a cube of
// step_count steps.
constexpr int64_t CubeOffset(int64_t v, int64_t t, int64_t p, int64_t j,
                             int64_t step_count = kCubeSteps) {
  return v * CubeBytesPerVar(step_count) + t * kStepBytes + p * kGridBytes + 4 * j;
}

// The values of one grid of a cube that the mapping holds: values[0 .. count) are readable.
// count is kGridValues except for the grid that a short file cuts off.
struct CubeGrid {
  const float* values = nullptr;
  int64_t count = 0;
};

class cube {
 public:
  // A closed cube: every read fails.
  cube() = default;
  cube(const cube&) = delete;
  cube& operator=(const cube&) = delete;
  cube(cube&& other) noexcept = default;
  cube& operator=(cube&& other) noexcept = default;

  // The number of mapped bytes: the file's length when it was opened; 0 once closed.
  int64_t size() const { return static_cast<int64_t>(mm_.size()); }
  // True while a mapping is held.
  bool IsOpen() const { return mm_.data() != nullptr; }
  // The horizon whose layout the cube was opened with: its number of steps.
  Horizon horizon() const { return horizon_; }
  int64_t StepCount() const { return horizon_.StepCount(); }

  // The grid of (variable, step index, level index). Fails when an index is out of range,
  // when the cube is closed, or when the mapping ends before the grid's first value. A grid that
  // the end of the file cuts through is returned with the count of its complete values.
  core::Result<CubeGrid> Grid(int64_t variable, int64_t step, int64_t level) const;

  // Value j of (variable, step, level). Fails like Grid(), and when j is outside the grid or lies
  // beyond the mapped length.
  core::Result<float> Value(int64_t variable, int64_t step, int64_t level, int64_t j) const;

  // For shutdown while readers may still run: puts zero pages in place of the file's mapping at
  // the same addresses (so grid pointers stay readable and read zeros) and closes the file.
  // Returns the close's error. The zero pages are released by Close or the destructor.
  core::Error Retire() { return mm_.Retire("cube", "cube file"); }

  // Removes the mapping and closes the file. Returns the close's error; success when the cube was
  // closed already. Not safe against concurrent readers.
  core::Error Close() { return mm_.Close("cube file"); }

 private:
  friend core::Result<cube> openCube(const std::string& path, Horizon horizon);
  cube(MappedFile mm, Horizon horizon) : mm_(std::move(mm)), horizon_(horizon) {}

  // The read-only shared mapping of the whole file, and the file it was made from, kept open
  // while mapped.
  MappedFile mm_;
  Horizon horizon_;
};

// Opens the cube file at path read-only and maps its whole current length, read-only and shared.
// Any non-zero length is accepted (not compared with CubeBytes); an empty file cannot be mapped
// and fails, as do a missing file and one that cannot be mapped. The file is read in the layout
// of horizon's steps. The caller owns the cube.
core::Result<cube> openCube(const std::string& path, Horizon horizon = {});

}  // namespace velmora::grib
