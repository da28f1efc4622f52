#pragma once
// Downloader: fetches the 17 forecast files of one run into the data directory, several at a
// time.
//
// A file under its final name is kept only when it belongs to the run: the reference time of its
// first GRIB message must be the run's. The names carry the cycle's hour but not its date, so a
// file left by the same hour of an earlier day, an empty file or one that cannot be read is
// fetched again, and the downloader says so in one Info entry. Each body is received into a
// PartFile "<name>.part" (locked against a second writer, such as another instance whose run
// outlived the shared lock), flushed to disk and only then renamed over the final name, so a file
// under the final name is always complete. The first file that fails stops the hand-out of work:
// the remaining steps still get their ".part" file but run on a cancelled context.
//
// With Mode DownloadMode::kWinds only the cube's winds are fetched of each file: first its
// inventory "<address>.idx" (inventory.h), then the byte ranges of the messages that hold u or v
// on the cube's levels, in one request for all of them when the server answers with a
// multipart/byteranges body, else one request per range (what the server does is remembered in
// Ranges). The ranges are written back to back into the ".part" file, so the local file is a
// valid GRIB2 file of those messages alone, and the assembly reads it as it reads a whole file.
// A missing or malformed inventory, or ranges the server cannot satisfy, fall back to the whole
// file, and a server that answers a range request with the whole file (200) has that answer
// kept; each with one Info entry saying why. A range that does not hold exactly one GRIB message
// where the inventory says fails the file. Every request, inventories included, first waits for
// Limiter when one is set.
//
// A Downloader is a plain record, built by its caller and not changed afterwards. Run may be
// called from several threads at once; two runs of the same run time fail each other's steps
// with ErrPartFileBusy rather than write one ".part" file together.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/grib/config.h"
#include "internal/pkg/grib/request_limiter.h"
#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace velmora::grib {

class PartFile;
class RangeFile;
struct ByteRange;

// What the downloads of a service have found out about the server's answers to range requests,
// shared by all of them so that only the first pays for finding out. Safe for concurrent use.
struct RangeSupport {
  // The server answered a request for several ranges with something else than all of them.
  std::atomic<bool> oneRangePerRequest{false};
};

struct Downloader {
  // The data directory; forecast files are written directly into it. It must exist.
  std::string Dir;
  // The largest number of files fetched at the same time; must be at least 1.
  int64_t Parallel = 0;
  // Shared with the rest of the process; must not be null.
  std::shared_ptr<const httpclient::Client> Client;
  // Download base of the forecast tree, without a trailing slash (see downloadBase).
  std::string BaseURL = defaultDownloadBase();
  // Receives the Info entries about files fetched again.
  logger::Logger Logger = logger::Logger::Nop();
  // The whole file, or only its winds.
  DownloadMode Mode = DownloadMode::kFull;
  // When set, every request waits for it first.
  std::shared_ptr<RequestLimiter> Limiter;
  // Shared knowledge of the server's range answers; nullptr: every file finds out for itself.
  std::shared_ptr<RangeSupport> Ranges;

  // Fetches every file of run that is missing or does not belong to run, dispatching them in step
  // order. Returns success when all 17 files of run are present under their final names, else
  // the first error that any file produced (first in time). A download answered with a status
  // other than 200 fails with ErrDownload wrapped as "bad status: <status line>"; transport and
  // file errors are returned as they are. Fails at once, without touching the directory, when
  // Parallel is below 1 or Client is null.
  core::Error Run(const core::Context& ctx, core::TimePoint run) const;

  // The address of one file: BaseURL + "/gfs.<date>/<hour>/atmos/" + file name.
  std::string fileURL(std::string_view date, int hour, int64_t step) const;

  // Fetches url into dest unless dest is a forecast file of run; see Run for the outcomes.
  core::Error fetch(const core::Context& ctx, core::TimePoint run, const std::string& url,
                    const std::string& dest) const;

 private:
  enum class RangeAnswer { kRanges, kWhole, kUnsatisfiable };

  // Whether dest exists and holds a forecast of run. Says in an Info entry why a file that exists
  // is not kept.
  bool keeps(core::TimePoint run, const std::string& dest) const;
  // Waits for the limiter, when there is one.
  core::Error admit(const core::Context& ctx) const;
  // The whole body of url into part.
  core::Error fetchWhole(const core::Context& ctx, const std::string& url, PartFile& part) const;
  // The winds of url into part, or the whole file where that is what the server allows.
  core::Error fetchWinds(const core::Context& ctx, core::TimePoint run, const std::string& url,
                         const std::string& dest, PartFile& part) const;
  // The inventory of url.
  core::Result<std::string> fetchInventory(const core::Context& ctx, const std::string& url) const;
  // One request for ranges, placed into file. A 200 answer is declined, unless wholeFd is not -1:
  // then its body is written to wholeFd from the start.
  core::Result<RangeAnswer> requestRanges(const core::Context& ctx, const std::string& url,
                                          const std::vector<ByteRange>& ranges, RangeFile& file,
                                          int wholeFd) const;
};

}  // namespace velmora::grib
