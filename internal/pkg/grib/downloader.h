#pragma once
// Downloader: fetches the 17 forecast files of one run into the data directory, several at a
// time.
//
// A file that already exists under its final name is trusted and never fetched again. Each body
// is received into "<name>.part", flushed to disk and only then renamed to its final name, so a
// file under the final name is always complete. The first file that fails stops the hand-out of
// work: the remaining steps still get their ".part" file but run on a cancelled context.
//
// A Downloader is a plain record, built by its caller and not changed afterwards. Run may be
// called from several threads at once, though two runs of the same run time would race on the
// same ".part" files; the service serialises updates with its lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/grib/util.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/httpclient/client.h"

namespace velmora::grib {

struct Downloader {
  // The data directory; forecast files are written directly into it. It must exist.
  std::string Dir;
  // The largest number of files fetched at the same time; must be at least 1.
  int64_t Parallel = 0;
  // Shared with the rest of the process; must not be null.
  std::shared_ptr<const httpclient::Client> Client;
  // Download base of the forecast tree, without a trailing slash (see downloadBase).
  std::string BaseURL = std::string(kDefaultBaseURL);

  // Fetches every missing file of run, dispatching them in step order. Returns success when all
  // 17 files are present under their final names, else the first error that any file produced
  // (first in time). A download answered with a status other than 200 fails with ErrDownload
  // wrapped as "bad status: <status line>"; transport and file errors are returned as they are.
  // Fails at once, without touching the directory, when Parallel is below 1 or Client is null.
  core::Error Run(const core::Context& ctx, core::TimePoint run) const;

  // The address of one file: BaseURL + "/gfs.<date>/<hour>/atmos/" + file name.
  std::string fileURL(std::string_view date, int hour, int64_t step) const;

  // Fetches url into dest unless dest exists; see Run for the outcomes.
  core::Error fetch(const core::Context& ctx, const std::string& url,
                    const std::string& dest) const;
};

}  // namespace velmora::grib
