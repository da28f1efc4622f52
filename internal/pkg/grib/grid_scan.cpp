#include "internal/pkg/grib/grid_scan.h"

#include <array>
#include <cmath>

#include "internal/pkg/grib/cube.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/datetime.h"

namespace velmora::grib {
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

core::Result<std::vector<GridWork>> scanForecastFile(const std::string& path, core::TimePoint run) {
  auto reader = MessageReader::open(path);
  if (!reader) return reader.error();
  std::array<int, kCubeVariables * kCubeLevels> slot;
  slot.fill(-1);
  std::vector<GridWork> grids;
  for (;;) {
    auto next = reader->next();
    if (!next) return next.error();
    if (!next->has_value()) break;
    Message& m = **next;
    const GridIndex where = gridOf(m);
    if (where.variable < 0) continue;
    auto refuse = [&](const std::string& why) {
      return core::New("forecast file " + path + ": message " + std::to_string(m.position) + " " +
                       why);
    };
    if (m.count > static_cast<size_t>(kGridValues)) {
      return refuse("has " + std::to_string(m.count) + " values, more than the " +
                    std::to_string(kGridValues) + " of a grid");
    }
    if (m.reference != run) {
      return refuse("has reference time " + timeText(m.reference) + ", not the cycle's " +
                    timeText(run));
    }
    int& s = slot[static_cast<size_t>(where.variable * kCubeLevels + where.level)];
    if (s < 0) {
      s = static_cast<int>(grids.size());
      grids.push_back(GridWork{where.variable, where.level, {}});
    }
    grids[static_cast<size_t>(s)].messages.push_back(std::move(m));
  }
  return grids;
}

}  // namespace velmora::grib
