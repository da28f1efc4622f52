/*
 * Decides which messages of a forecast file matter and sorts them by the grid they fill. GridOf
 * classifies one message from its header fields; ScanForecastFile and HoldsSelection both run a
 * file's messages through it. Each first tries WalkFields and turns to MessageReader when the file
 * is not plain. While scanning, GridGrouper checks every message that counts and appends it to its
 * grid, and Take hands the grids over at the end. The level table behind GridOf is built once and
 * shared.
 */
#include "internal/pkg/grib/decode/grid_scan.h"

#include <array>
#include <cmath>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/decode/field_file.h"
#include "internal/pkg/grib/decode/field_walk.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/datetime.h"

namespace velmora::grib::decode {
namespace {

// Level keys are whole hPa; every kept level is at most 1000 hPa.
constexpr int64_t kMaxLevelKey = 1000;
using LevelLookup = std::array<int8_t, kMaxLevelKey + 1>;

// Maps a whole hPa to its position in pressureLevels, or -1 for a pressure that is no cube level.
// The static is built on the first call, which the language makes thread-safe. A level added to
// pressureLevels must round to 0 to 1000, and its position must fit an int8_t, since neither is
// checked here.
const LevelLookup& LevelIndex() {
  static const LevelLookup lookup = [] {
    LevelLookup l;
    l.fill(-1);
    for (size_t i = 0; i < pressureLevels.size(); ++i) {
      l[static_cast<size_t>(std::llround(pressureLevels[i]))] = static_cast<int8_t>(i);
    }
    return l;
  }();
  return lookup;
}

std::string TimeText(core::TimePoint t) { return core::FormatRFC3339(core::UTC(t)); }

}  // namespace

GridIndex GridOf(const Message& m, const Selection& select) {
  if (m.pdt != 0) return {};
  const bool wind = m.category == 2 && (m.number == 2 || m.number == 3);
  const bool height = m.category == 3 && m.number == 5;
  if (m.surface_type == 100 && (wind || (height && select.heights))) {
    // Dividing as a double keeps the fraction for the rounding: 50000 Pa gives 500, 40 Pa gives
    // 0.4 and so 0.
    const long long key = std::llround(static_cast<double>(m.surface_value) / 100.0);
    // The value comes from the file, so it is bounded before it indexes the table.
    if (key < 0 || key > kMaxLevelKey) return {};
    const int level = LevelIndex()[static_cast<size_t>(key)];
    if (level < 0) return {};
    if (height) return {GridField::kHeight, -1, level};
    // Numbers 2 and 3 become variables 0 (u) and 1 (v).
    return {GridField::kWind, static_cast<int>(m.number - 2), level};
  }
  if (wind && select.heights && m.surface_type == 103 && m.surface_value == 10) {
    return {GridField::kWind10, static_cast<int>(m.number - 2), -1};
  }
  if (height && select.ground && m.surface_type == 1) return {GridField::kGround, -1, -1};
  return {};
}

namespace {

// Groups the counting messages of one file by grid, refusing what a cube cannot take.
class GridGrouper {
 public:
  GridGrouper(const std::string& path, core::TimePoint run, const Selection& select)
      : path_(path), run_(run), select_(select) {
    slot_.fill(-1);
  }

  // Classifies first, so a message that nobody asked for cannot fail the file through its size or
  // time. An empty error means success, for a skipped message too. The message is moved from only
  // once it has passed both checks.
  core::Error Add(Message& m) {
    const GridIndex where = GridOf(m, select_);
    if (where.field == GridField::kNone) return {};
    auto refuse = [&](const std::string& why) {
      return core::New("forecast file " + path_ + ": message " + std::to_string(m.position) + " " +
                       why);
    };
    if (m.count > static_cast<size_t>(kGridValues)) {
      return refuse("has " + std::to_string(m.count) + " values, more than the " +
                    std::to_string(kGridValues) + " of a grid");
    }
    if (m.reference != run_) {
      return refuse("has reference time " + TimeText(m.reference) + ", not the cycle's " +
                    TimeText(run_));
    }
    // A reference, so that the assignment below records the new grid in the slot table.
    int& s = slot_[SlotOf(where)];
    if (s < 0) {
      // Taken before the push, the size is the index of the grid about to be added. Indices stay
      // valid when the vector grows, where pointers would not.
      s = static_cast<int>(grids_.size());
      grids_.push_back(GridWork{where, {}});
    }
    grids_[static_cast<size_t>(s)].messages.push_back(std::move(m));
    return {};
  }

  // Meant as the last call: the slots keep indices into the grids that have just been moved away.
  std::vector<GridWork> Take() { return std::move(grids_); }

 private:
  // One slot for each grid a file can fill: the winds, the heights, the 10 m winds, the ground.
  static constexpr size_t kSlots = kCubeVariables * kCubeLevels + kCubeLevels + kCubeVariables + 1;
  // Lays the kinds of grid end to end. With 2 variables and 10 levels, say, the winds take slots 0
  // to 19, the heights 20 to 29, the 10 m winds 30 and 31, and the ground 32, the last of 33. Add
  // returns before this for kNone, so the ground does not share its slot.
  static size_t SlotOf(const GridIndex& g) {
    switch (g.field) {
      case GridField::kWind:
        return static_cast<size_t>(g.variable * kCubeLevels + g.level);
      case GridField::kHeight:
        return static_cast<size_t>(kCubeVariables * kCubeLevels + g.level);
      case GridField::kWind10:
        return static_cast<size_t>((kCubeVariables + 1) * kCubeLevels + g.variable);
      case GridField::kGround:
      case GridField::kNone:
        break;
    }
    return kSlots - 1;
  }

  // Held by reference, so the path must outlive the grouper.
  const std::string& path_;
  const core::TimePoint run_;
  const Selection select_;
  std::array<int, kSlots> slot_;
  std::vector<GridWork> grids_;
};

// The file through ecCodes' reader, message by message.
core::Result<std::vector<GridWork>> ScanWithReader(const std::string& path, core::TimePoint run,
                                                   const Selection& select) {
  auto reader = MessageReader::Open(path);
  if (!reader) return reader.error();
  GridGrouper grids(path, run, select);
  for (;;) {
    auto next = reader->Next();
    if (!next) return next.error();
    // A successful result without a message marks the end of the file.
    if (!next->has_value()) break;
    if (core::Error err = grids.Add(**next)) return err;
  }
  return grids.Take();
}

}  // namespace

core::Result<std::vector<GridWork>> ScanForecastFile(const std::string& path, core::TimePoint run,
                                                     const Selection& select) {
  auto file = FieldFile::Open(path);
  if (!file) return file.error();
  const FieldWalk walk = WalkFields(**file);
  if (!walk.plain) return ScanWithReader(path, run, select);
  GridGrouper grids(path, run, select);
  for (const FieldLayout& f : walk.fields) {
    auto m = FieldMessage(*file, f);
    if (!m) return m.error();
    // A counting field whose sections leave its number of values in doubt is left to ecCodes,
    // with the rest of its file, rather than guessed at.
    if (f.count < 0 && GridOf(*m, select).field != GridField::kNone) {
      // Starts the file over with a new grouper; what was grouped so far is dropped, so no message
      // is taken twice.
      return ScanWithReader(path, run, select);
    }
    if (core::Error err = grids.Add(*m)) return err;
  }
  return grids.Take();
}

core::Result<bool> HoldsSelection(const std::string& path, const Selection& select) {
  // What was not asked for starts out as found. The flags only ever turn true, so the order of the
  // messages does not matter.
  bool height = !select.heights, u10 = !select.heights, v10 = !select.heights;
  bool ground = !select.ground;
  const auto see = [&](const Message& m) {
    const GridIndex g = GridOf(m, select);
    height = height || g.field == GridField::kHeight;
    u10 = u10 || (g.field == GridField::kWind10 && g.variable == 0);
    v10 = v10 || (g.field == GridField::kWind10 && g.variable == 1);
    ground = ground || g.field == GridField::kGround;
  };
  auto file = FieldFile::Open(path);
  if (!file) return file.error();
  const FieldWalk walk = WalkFields(**file);
  if (walk.plain) {
    // Only the header keys matter here, so a field with an unknown number of values needs no
    // fallback to the reader.
    for (const FieldLayout& f : walk.fields) {
      auto m = FieldMessage(*file, f);
      if (!m) return m.error();
      see(*m);
    }
  } else {
    auto reader = MessageReader::Open(path);
    if (!reader) return reader.error();
    for (;;) {
      auto next = reader->Next();
      if (!next) return next.error();
      if (!next->has_value()) break;
      see(**next);
    }
  }
  return height && u10 && v10 && ground;
}

}  // namespace velmora::grib::decode
