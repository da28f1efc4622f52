#include "internal/pkg/grib/grib.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/assemble.h"
#include "internal/pkg/grib/downloader.h"
#include "internal/pkg/grib/mem_cache.h"
#include "internal/pkg/grib/util.h"

namespace velmora::grib {
namespace {

constexpr core::Duration kDefaultTTL = std::chrono::hours(24);

core::Error osError(const std::string& what, int err) {
  return core::New(what + ": " + std::strerror(err));
}

// mkdir -p with 0755 before the umask for every directory it creates.
core::Error makeDirs(const std::string& dir) {
  const std::string path = cleanPath(dir);
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir " + part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return osError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return core::New("mkdir " + path + ": not a directory");
  return {};
}

core::TimePoint modTime(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

int64_t unixSeconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class service final : public Service {
 public:
  service(ServiceConfig cfg, std::string base)
      : cfg_(std::move(cfg)),
        base_(std::move(base)),
        clock_(cfg_.Clock != nullptr ? *cfg_.Clock : core::SystemClock()),
        cache_(std::make_shared<memCache>(cfg_.CacheTTL)) {}

  core::Error Close() override {
    const dataset* ds = data_.load(std::memory_order_acquire);
    if (ds == nullptr) return {};
    return const_cast<dataset*>(ds)->close();
  }

  core::Result<Wind> Extract(const core::Context&, double lat, double lon, double alt,
                             core::TimePoint t) override {
    const dataset* ds = data_.load(std::memory_order_acquire);
    if (ds == nullptr) return errcodes::ErrNoGribDataset;
    return ds->wind(lat, lon, alt, t);
  }

  core::Error Update(const core::Context& ctx) override;

  core::Error loadExistingDataset();

 private:
  bool fresh() const {
    const dataset* ds = data_.load(std::memory_order_acquire);
    return ds != nullptr &&
           clock_.Now() - core::TimePoint(std::chrono::seconds(ds->runUTC())) < cfg_.TTL;
  }
  core::Error update(const core::Context& ctx);
  void install(cube c, int64_t runUTC);

  const ServiceConfig cfg_;
  const std::string base_;
  const core::Clock& clock_;
  std::atomic<const dataset*> data_{nullptr};
  std::mutex mu_;  // guards datasets_ and cache_, never held by readers of data_
  std::vector<std::unique_ptr<dataset>> datasets_;  // every dataset ever installed
  std::shared_ptr<memCache> cache_;
};

void service::install(cube c, int64_t runUTC) {
  auto ds = std::make_unique<dataset>(std::move(c), runUTC);
  std::lock_guard lock(mu_);
  data_.store(ds.get(), std::memory_order_release);
  // The replaced dataset stays mapped: a reader that loaded it before the store goes on safely.
  datasets_.push_back(std::move(ds));
  cache_ = std::make_shared<memCache>(cfg_.CacheTTL);
}

core::Error service::loadExistingDataset() {
  std::vector<std::string> paths;
  {
    DIR* dir = opendir(cfg_.Dir.c_str());
    if (dir == nullptr) return osError("open " + cfg_.Dir, errno);
    // The directory is listed rather than globbed, so that its own name may hold any character.
    while (const dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.size() > 5 && name.ends_with(".cube")) paths.push_back(joinPath(cfg_.Dir, name));
    }
    closedir(dir);
  }
  if (paths.empty()) return errcodes::ErrNoCubeFilesFound;
  std::sort(paths.begin(), paths.end());

  const std::string* newest = nullptr;
  core::TimePoint newest_time{};
  for (const std::string& p : paths) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) continue;
    if (newest == nullptr || modTime(st) > newest_time) {
      newest = &p;
      newest_time = modTime(st);
    }
  }
  if (newest == nullptr) return errcodes::ErrNoValidCubeFilesFound;
  if (clock_.Now() - newest_time > cfg_.TTL) {
    return errcodes::Wrap(errcodes::ErrLatestCubeFileIsTooOld, "latest cube file is too old");
  }
  auto c = openCube(*newest);
  if (!c.ok()) return c.error();
  auto run = parseCubeName(*newest);
  if (!run.ok()) {
    (void)c->Close();
    return run.error();
  }
  install(std::move(c).value(), unixSeconds(*run));
  return {};
}

core::Error service::Update(const core::Context& ctx) {
  if (fresh()) return {};
  auto release = cfg_.Redis->Lock(ctx, kUpdateLockKey, kUpdateLockTTL);
  if (!release.ok()) return release.error();
  core::Error err = update(ctx);
  (*release)(ctx);
  return err;
}

core::Error service::update(const core::Context& ctx) {
  if (fresh()) return {};  // another update finished while we waited for the lock
  const core::TimePoint run = runToFetch(clock_);
  const std::string path = cubePath(cfg_.Dir, run);

  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && clock_.Now() - modTime(st) < cfg_.TTL) {
    auto c = openCube(path);
    if (!c.ok()) return c.error();
    install(std::move(c).value(), unixSeconds(run));
    return {};
  }

  Downloader downloader{cfg_.Dir, cfg_.Parallel, cfg_.Client, base_};
  if (core::Error err = downloader.Run(ctx, run)) return err;
  if (stat(path.c_str(), &st) != 0) {
    if (core::Error err = assembleCube(cfg_.Dir, run, path)) return err;
  }
  auto c = openCube(path);
  if (!c.ok()) return c.error();
  install(std::move(c).value(), unixSeconds(run));
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Service>> New(ServiceConfig cfg) {
  if (cfg.TTL == core::Duration::zero()) cfg.TTL = kDefaultTTL;
  auto base = downloadBase(cfg.DatasetURL);
  if (!base.ok()) return base.error();
  if (core::Error err = makeDirs(cfg.Dir)) return err;
  auto s = std::make_unique<service>(std::move(cfg), std::move(base).value());
  // A directory without a usable cube is no failure: the service starts without a dataset.
  (void)s->loadExistingDataset();
  return std::unique_ptr<Service>(std::move(s));
}

}  // namespace velmora::grib
