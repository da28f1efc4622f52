#include "internal/pkg/terrain/terrain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/pkg/terrain/detail/geotiff_reader.h"
#include "internal/pkg/terrain/detail/grid.h"
#include "internal/pkg/terrain/detail/grid_file.h"
#include "internal/pkg/terrain/detail/mapped_file.h"
#include "internal/pkg/terrain/detail/part_file.h"
#include "pkg/core/filepath.h"
#include "pkg/core/system.h"

namespace velmora::terrain {
namespace {

using detail::GridGeometry;
using detail::GridHeader;
using detail::SourceIdentity;

// A preparation says how far it got at most this often: a global 15″ file takes minutes.
constexpr auto kProgressEvery = std::chrono::seconds(5);

class ClosedOnExit {
 public:
  explicit ClosedOnExit(int fd) : fd_(fd) {}
  ~ClosedOnExit() { close(fd_); }
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;

 private:
  int fd_;
};

class MappedModel final : public Model {
 public:
  MappedModel(detail::MappedFile file, const GridHeader& header, LoadInfo info)
      : file_(std::move(file)),
        grid_(header.geometry,
              reinterpret_cast<const int16_t*>(file_.data() + header.samples_offset)),
        info_(std::move(info)) {}

  std::optional<double> GroundAt(double lat, double lon) const override {
    return grid_.At(lat, lon);
  }
  const LoadInfo& Info() const override { return info_; }

 private:
  detail::MappedFile file_;  // before grid_, which points into it
  detail::Grid grid_;
  LoadInfo info_;
};

Extent ExtentOf(const GridGeometry& g) {
  Extent e;
  e.cell_lon = g.dlon;
  e.cell_lat = g.dlat;
  e.columns = g.columns;
  e.rows = g.rows;
  e.west = g.lon0 - g.dlon / 2;
  e.east = g.wrap_columns > 0 ? e.west + 360 : e.west + static_cast<double>(g.columns) * g.dlon;
  e.north = g.lat0 + g.dlat / 2;
  e.south = g.lat0 - (static_cast<double>(g.rows) - 0.5) * g.dlat;
  return e;
}

// The grid prepared from source under grid_path, or nullptr when there is none that can be used:
// missing, cut short, of another format version, or prepared from another file. Unless quiet, a
// grid that is there but cannot be used is logged, as it is about to be prepared again.
std::unique_ptr<Model> OpenPrepared(const std::string& grid_path, const SourceIdentity& source,
                                    LoadInfo info, const logger::Logger& log, bool quiet) {
  struct stat st {};
  if (stat(grid_path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  auto file = detail::MappedFile::Open(grid_path);
  core::Error problem;
  if (!file) {
    problem = file.error();
  } else if (auto header = detail::DecodeHeader(file->data(), file->size()); !header) {
    problem = header.error();
  } else if (header->source != source) {
    problem = core::New("prepared from another file");
  } else {
    info.prepared_bytes = static_cast<int64_t>(file->size());
    info.extent = ExtentOf(header->geometry);
    return std::make_unique<MappedModel>(std::move(file).value(), *header, std::move(info));
  }
  if (!quiet) {
    log.Info("prepared terrain grid cannot be used, preparing it again",
             {logger::String("grid", grid_path), logger::Err(problem)});
  }
  return nullptr;
}

core::Error WriteAll(int fd, const void* data, int64_t bytes, int64_t offset,
                     const std::string& path) {
  const auto* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, p, static_cast<size_t>(bytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::OSError("write " + path, errno);
    p += n;
    bytes -= n;
    offset += n;
  }
  return {};
}

// What a preparation's failure is about: the source (a strip that does not decode) or the data
// directory (a full disk).
struct PrepareFailure {
  core::Error err;
  bool writing = false;
};

PrepareFailure Prepare(detail::GeoTiffReader& reader, detail::PartFile& part,
                       const std::string& source_path, const SourceIdentity& source,
                       const std::string& grid_path, const logger::Logger& log) {
  const GridGeometry g = detail::GeometryOf(reader.raster());
  const int64_t bytes = detail::GridBytes(g, source);
  log.Info("preparing terrain model",
           {logger::String("file", source_path), logger::Int("file_bytes", source.size),
            logger::String("grid", grid_path), logger::Int("grid_bytes", bytes),
            logger::Int("columns", g.columns), logger::Int("rows", g.rows)});
  const auto start = std::chrono::steady_clock::now();
  if (core::Error err = part.Reset(bytes)) return {err, true};
  const std::string header = detail::EncodeHeader(g, source);
  const auto offset = static_cast<int64_t>(header.size());
  if (core::Error err = WriteAll(part.fd(), header.data(), offset, 0, part.path())) {
    return {err, true};
  }
  auto reported = start;
  core::Error write_error;
  core::Error err = reader.Convert([&](int64_t first_row, int64_t rows, const int16_t* samples) {
    write_error = WriteAll(part.fd(), samples, rows * g.columns * 2,
                           offset + first_row * g.columns * 2, part.path());
    const auto now = std::chrono::steady_clock::now();
    if (!write_error && now - reported >= kProgressEvery) {
      reported = now;
      log.Info("preparing terrain model: progress",
               {logger::String("file", source_path),
                logger::Int("percent", (first_row + rows) * 100 / g.rows)});
    }
    return write_error;
  });
  if (err) return {err, static_cast<bool>(write_error)};
  if (core::Error commit = part.Commit()) return {commit, true};
  log.Info("terrain model prepared",
           {logger::String("file", source_path), logger::String("grid", grid_path),
            logger::Int("grid_bytes", bytes),
            logger::Duration("duration", std::chrono::steady_clock::now() - start)});
  return {};
}

// The source path in the header at the start of the file at path; nullopt when it has none.
std::optional<std::string> RecordedSource(int fd) {
  std::vector<unsigned char> head(4096 + 128);
  ssize_t n;
  do {
    n = pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return detail::SourcePathOf(head.data(), static_cast<size_t>(n));
}

// Grids prepared from earlier versions of the file, and their ".part" files no writer holds any
// more, would never be used again: each is the size of the grid. A process that still maps such
// a grid keeps reading it; its space is freed when it unmaps it.
void RemoveEarlierGrids(const std::string& dir, const std::string& current,
                        const std::string& canonical_source, const logger::Logger& log) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    const bool grid = name.ends_with(".grid") || name.ends_with(".grid.part");
    if (name.starts_with("terrain-") && grid && name != current && name != current + ".part") {
      names.push_back(name);
    }
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = core::JoinPath(dir, name);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ClosedOnExit closer(fd);
    // A ".part" is removed only while its lock says that nobody writes it.
    if (name.ends_with(".part") && flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (RecordedSource(fd) != canonical_source) continue;
    if (unlink(path.c_str()) == 0) {
      log.Info("removed terrain grid of an earlier version of the file",
               {logger::String("grid", path), logger::String("file", canonical_source)});
    }
  }
}

}  // namespace

core::Result<std::unique_ptr<Model>> Model::Load(const std::string& source, const std::string& dir,
                                                 const logger::Logger& log) {
  // One descriptor for both the identity and the reading, so that both are of the same file
  // even if it is replaced meanwhile.
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open terrain file " + source, errno);
  const ClosedOnExit closer(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return core::OSError("stat terrain file " + source, errno);
  if (!S_ISREG(st.st_mode)) {
    return core::New("read terrain file " + source + ": not a regular file");
  }
  std::unique_ptr<char, decltype(&std::free)> canonical(realpath(source.c_str(), nullptr),
                                                        &std::free);
  if (canonical == nullptr) return core::OSError("resolve terrain file " + source, errno);
  const SourceIdentity identity{canonical.get(), st.st_size,
                                int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  const std::string name = detail::GridFileName(identity);
  const std::string grid_path = core::JoinPath(dir, name);
  LoadInfo info;
  info.source = source;
  info.prepared = grid_path;

  if (auto model = OpenPrepared(grid_path, identity, info, log, false)) return model;

  auto reader = detail::GeoTiffReader::Open(fd, st.st_size);
  if (!reader) return core::Wrap(reader.error(), "read terrain file " + source);
  auto part = detail::PartFile::Lock(grid_path);
  if (!part) return core::Wrap(part.error(), "prepare terrain grid " + grid_path);
  // Another preparation may have made it while we waited for the lock.
  if (auto model = OpenPrepared(grid_path, identity, info, log, true)) return model;
  if (PrepareFailure f = Prepare(**reader, *part, source, identity, grid_path, log); f.err) {
    const std::string context =
        f.writing ? "prepare terrain grid " + grid_path : "read terrain file " + source;
    return core::Wrap(f.err, context);
  }
  info.prepared_now = true;
  auto model = OpenPrepared(grid_path, identity, info, log, true);
  if (!model) {
    return core::New("prepare terrain grid " + grid_path + ": the grid cannot be read back");
  }
  RemoveEarlierGrids(dir, name, identity.path, log);
  return model;
}

}  // namespace velmora::terrain
