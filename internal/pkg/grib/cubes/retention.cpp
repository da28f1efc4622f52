/*
 * Reads the directory's names once, derives the oldest cycle to keep from the cube names among
 * them, then decides on the names one at a time. Cube and heights names give their cycle
 * themselves, while a forecast file has to be opened for its reference time. Partial files take a
 * separate path that goes by age and lock and ignores the cutoff. Removals and failures gather in
 * one result, which is moved out at the end, so a Pruner serves a single Run.
 */
#include "internal/pkg/grib/cubes/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "internal/pkg/grib/decode/decoder.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/filepath.h"
#include "pkg/core/system.h"

namespace velmora::grib::cubes {
namespace {

// Run cuts this suffix off by a literal length of 5, so the two must change together.
constexpr std::string_view kPartSuffix = ".part";

// The cycle a file's name gives, when the name is exactly the one named(run) gives for it.
template <typename Named>
std::optional<core::TimePoint> NamedRun(std::string_view name, Named named) {
  constexpr size_t kRunText = 11;  // "YYYYMMDD_HH"
  if (name.size() <= kRunText) return std::nullopt;
  auto run = ParseCubeName(name.substr(0, kRunText));
  if (!run.ok() || nearestRun(*run) != *run) return std::nullopt;
  // Comparing the whole rebuilt name turns away other endings, such as "20250621_00.CUBE", and the
  // names of another horizon.
  if (core::BaseName(named(*run)) != name) return std::nullopt;
  return *run;
}

// Every forecast file name the service writes: four cycle hours by the horizon's steps.
std::set<std::string, std::less<>> ForecastNames(Horizon horizon) {
  std::set<std::string, std::less<>> out;
  // A forecast name carries the hour but no date, so any day will do here; these times fall on the
  // epoch's.
  for (int hour : {0, 6, 12, 18}) {
    for (int64_t step : horizon.Steps())
      out.insert(fileName(core::TimePoint(std::chrono::hours(hour)), step));
  }
  return out;
}

std::optional<struct stat> RegularFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test even when its
  // target would pass.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

core::TimePoint Modified(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class Pruner {
 public:
  explicit Pruner(const PruneRules& rules)
      : rules_(rules), forecast_names_(ForecastNames(rules.horizon)) {}

  PruneResult Run() {
    std::vector<std::string> names;
    if (core::Error err = List(names)) {
      result_.failed.emplace_back(rules_.dir, err);
      return std::move(result_);
    }
    // Settled before anything is removed, so the cutoff cannot shift during the loop.
    const std::optional<core::TimePoint> oldest_kept = OldestKeptCycle(names);
    for (const std::string& name : names) {
      // Tested before the cutoff, so stale partial files go even when there are too few cycles to
      // remove any.
      if (name.ends_with(kPartSuffix)) {
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
        if (CubeNameRun(stem) || IsForecastName(stem) || HeightsNameRun(stem)) {
          RemoveStalePart(name);
        }
      } else if (!oldest_kept) {
        continue;  // no more cycles than are kept
      } else if (auto run = CubeNameRun(name)) {
        // With cubes of cycles 5, 4, 3 and 1, keep 1 and cycle 1 installed, the cutoff is 5: 4 and
        // 3 go, 1 stays.
        if (*run < *oldest_kept && *run != rules_.installed_run) Remove(name);
      } else if (auto heights = HeightsNameRun(name)) {
        if (*heights < *oldest_kept && *heights != rules_.installed_run) Remove(name);
      } else if (IsForecastName(name)) {
        auto reference = decode::FirstReferenceTime(path(name));
        // The installed cycle has no exemption here: its forecast files go once it is older than
        // the cutoff.
        if (reference.ok() && *reference < *oldest_kept) Remove(name);
      }
    }
    std::sort(result_.removed.begin(), result_.removed.end());
    return std::move(result_);
  }

 private:
  std::string path(std::string_view name) const { return core::JoinPath(rules_.dir, name); }

  std::optional<core::TimePoint> CubeNameRun(std::string_view name) const {
    return NamedRun(name, [&](core::TimePoint run) { return CubePath("", run, rules_.horizon); });
  }
  std::optional<core::TimePoint> HeightsNameRun(std::string_view name) const {
    // With heights off these names count as foreign, and so do their partial files.
    if (!rules_.heights) return std::nullopt;
    return NamedRun(name,
                    [&](core::TimePoint run) { return HeightsPath("", run, rules_.horizon); });
  }
  bool IsForecastName(std::string_view name) const { return forecast_names_.contains(name); }

  core::Error List(std::vector<std::string>& names) const {
    DIR* d = opendir(rules_.dir.c_str());
    if (d == nullptr) return core::OSError("open " + rules_.dir, errno);
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return {};
  }

  // The oldest of the newest `keep` cycles, or nullopt when there are no more cycles than that.
  std::optional<core::TimePoint> OldestKeptCycle(const std::vector<std::string>& names) const {
    // Sorted newest first; the installed cycle counts even when its cube is not in the directory.
    std::set<core::TimePoint, std::greater<>> cycles{rules_.installed_run};
    for (const std::string& name : names) {
      if (auto run = CubeNameRun(name); run && RegularFile(path(name))) cycles.insert(*run);
    }
    if (rules_.keep < 1 || cycles.size() <= static_cast<size_t>(rules_.keep)) return std::nullopt;
    // With cycles 4, 3, 2 and 0 and keep 2 this steps once to 3, so 2 and 0 are older. The check
    // above also keeps the step from being negative.
    return *std::next(cycles.begin(), rules_.keep - 1);
  }

  void Remove(const std::string& name) {
    const std::string p = path(name);
    const auto st = RegularFile(p);
    if (!st) return;
    if (unlink(p.c_str()) != 0) {
      // A file that vanished in the meantime is neither a failure nor counted as removed.
      if (errno != ENOENT) result_.failed.emplace_back(name, core::OSError("remove " + p, errno));
      return;
    }
    result_.removed.push_back(name);
    result_.bytes += st->st_size;
  }

  void RemoveStalePart(const std::string& name) {
    const std::string p = path(name);
    const auto st = RegularFile(p);
    // A file aged exactly `stale_after` still stays.
    if (!st || rules_.now - Modified(*st) <= rules_.stale_after) return;
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since the lstat.
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int rc;
    do {
      // LOCK_NB makes a held lock fail at once instead of waiting for the writer; only an
      // interrupted call is retried.
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    struct stat opened {};
    // A writer holds it, or it is no longer the file that was judged stale: leave it.
    if (rc == 0 && fstat(fd, &opened) == 0 && opened.st_dev == st->st_dev &&
        opened.st_ino == st->st_ino) {
      Remove(name);
    }
    // Closing drops the lock, so it has to come after the removal.
    close(fd);
  }

  const PruneRules& rules_;
  // The transparent comparator lets a string_view be looked up without building a string.
  const std::set<std::string, std::less<>> forecast_names_;
  PruneResult result_;
};

}  // namespace

PruneResult PruneOldCycles(const PruneRules& rules) { return Pruner(rules).Run(); }

}  // namespace velmora::grib::cubes
