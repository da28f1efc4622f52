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

const LevelLookup& levelLookup() {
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

std::string timeText(core::TimePoint t) { return core::FormatRFC3339(core::UTC(t)); }

}  // namespace

GridIndex gridOf(const Message& m) {
  if (m.pdt != 0 || m.category != 2 || m.surfaceType != 100) return {};
  int variable = -1;
  if (m.number == 2) variable = 0;
  if (m.number == 3) variable = 1;
  if (variable < 0) return {};
  const long long key = std::llround(static_cast<double>(m.surfaceValue) / 100.0);
  if (key < 0 || key > kMaxLevelKey) return {};
  const int level = levelLookup()[static_cast<size_t>(key)];
  if (level < 0) return {};
  return {variable, level};
}

namespace {

// Groups the counting messages of one file by grid, refusing what a cube cannot take.
class GridGrouper {
 public:
  GridGrouper(const std::string& path, core::TimePoint run) : path_(path), run_(run) {
    slot_.fill(-1);
  }

  core::Error add(Message& m) {
    const GridIndex where = gridOf(m);
    if (where.variable < 0) return {};
    auto refuse = [&](const std::string& why) {
      return core::New("forecast file " + path_ + ": message " + std::to_string(m.position) + " " +
                       why);
    };
    if (m.count > static_cast<size_t>(kGridValues)) {
      return refuse("has " + std::to_string(m.count) + " values, more than the " +
                    std::to_string(kGridValues) + " of a grid");
    }
    if (m.reference != run_) {
      return refuse("has reference time " + timeText(m.reference) + ", not the cycle's " +
                    timeText(run_));
    }
    int& s = slot_[static_cast<size_t>(where.variable * kCubeLevels + where.level)];
    if (s < 0) {
      s = static_cast<int>(grids_.size());
      grids_.push_back(GridWork{where.variable, where.level, {}});
    }
    grids_[static_cast<size_t>(s)].messages.push_back(std::move(m));
    return {};
  }

  std::vector<GridWork> take() { return std::move(grids_); }

 private:
  const std::string& path_;
  const core::TimePoint run_;
  std::array<int, kCubeVariables * kCubeLevels> slot_;
  std::vector<GridWork> grids_;
};

// The file through ecCodes' reader, message by message.
core::Result<std::vector<GridWork>> scanWithReader(const std::string& path, core::TimePoint run) {
  auto reader = MessageReader::open(path);
  if (!reader) return reader.error();
  GridGrouper grids(path, run);
  for (;;) {
    auto next = reader->next();
    if (!next) return next.error();
    if (!next->has_value()) break;
    if (core::Error err = grids.add(**next)) return err;
  }
  return grids.take();
}

}  // namespace

core::Result<std::vector<GridWork>> scanForecastFile(const std::string& path, core::TimePoint run) {
  auto file = FieldFile::open(path);
  if (!file) return file.error();
  const FieldWalk walk = walkFields(**file);
  if (!walk.plain) return scanWithReader(path, run);
  GridGrouper grids(path, run);
  for (const FieldLayout& f : walk.fields) {
    auto m = fieldMessage(*file, f);
    if (!m) return m.error();
    // A counting field whose sections leave its number of values in doubt is left to ecCodes,
    // with the rest of its file, rather than guessed at.
    if (f.count < 0 && gridOf(*m).variable >= 0) return scanWithReader(path, run);
    if (core::Error err = grids.add(*m)) return err;
  }
  return grids.take();
}

}  // namespace velmora::grib::decode
