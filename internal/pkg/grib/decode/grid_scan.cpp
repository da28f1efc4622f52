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

GridIndex GridOf(const Message& m) {
  if (m.pdt != 0 || m.category != 2 || m.surface_type != 100) return {};
  int variable = -1;
  if (m.number == 2) variable = 0;
  if (m.number == 3) variable = 1;
  if (variable < 0) return {};
  const long long key = std::llround(static_cast<double>(m.surface_value) / 100.0);
  if (key < 0 || key > kMaxLevelKey) return {};
  const int level = LevelIndex()[static_cast<size_t>(key)];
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

  core::Error Add(Message& m) {
    const GridIndex where = GridOf(m);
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
      return refuse("has reference time " + TimeText(m.reference) + ", not the cycle's " +
                    TimeText(run_));
    }
    int& s = slot_[static_cast<size_t>(where.variable * kCubeLevels + where.level)];
    if (s < 0) {
      s = static_cast<int>(grids_.size());
      grids_.push_back(GridWork{where.variable, where.level, {}});
    }
    grids_[static_cast<size_t>(s)].messages.push_back(std::move(m));
    return {};
  }

  std::vector<GridWork> Take() { return std::move(grids_); }

 private:
  const std::string& path_;
  const core::TimePoint run_;
  std::array<int, kCubeVariables * kCubeLevels> slot_;
  std::vector<GridWork> grids_;
};

// The file through ecCodes' reader, message by message.
core::Result<std::vector<GridWork>> ScanWithReader(const std::string& path, core::TimePoint run) {
  auto reader = MessageReader::Open(path);
  if (!reader) return reader.error();
  GridGrouper grids(path, run);
  for (;;) {
    auto next = reader->Next();
    if (!next) return next.error();
    if (!next->has_value()) break;
    if (core::Error err = grids.Add(**next)) return err;
  }
  return grids.Take();
}

}  // namespace

core::Result<std::vector<GridWork>> ScanForecastFile(const std::string& path, core::TimePoint run) {
  auto file = FieldFile::Open(path);
  if (!file) return file.error();
  const FieldWalk walk = WalkFields(**file);
  if (!walk.plain) return ScanWithReader(path, run);
  GridGrouper grids(path, run);
  for (const FieldLayout& f : walk.fields) {
    auto m = FieldMessage(*file, f);
    if (!m) return m.error();
    // A counting field whose sections leave its number of values in doubt is left to ecCodes,
    // with the rest of its file, rather than guessed at.
    if (f.count < 0 && GridOf(*m).variable >= 0) return ScanWithReader(path, run);
    if (core::Error err = grids.Add(*m)) return err;
  }
  return grids.Take();
}

}  // namespace velmora::grib::decode
