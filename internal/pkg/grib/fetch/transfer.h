#pragma once
// Transfer: the requests that bring one forecast file into the ".part" file it is received in.
//
// With DownloadMode::kFull that is one GET of the whole file. With DownloadMode::kWinds only the
// cube's winds are fetched: first the file's inventory "<address>.idx" (decode/inventory.h), then
// the byte ranges of the messages that hold u or v on the cube's levels, in one request for all
// of them when the server answers with a multipart/byteranges body, else one request per range
// (what the server does is remembered in Options::ranges). The ranges are written back to back
// into the ".part" file, so the local file is a valid GRIB2 file of those messages alone, and the
// assembly reads it as it reads a whole file. A missing or malformed inventory, or ranges the
// server cannot satisfy, fall back to the whole file, and a server that answers a range request
// with the whole file (200) has that answer kept; each with one Info entry saying why. A range
// that does not hold exactly one GRIB message where the inventory says fails the file. Every
// request, inventories included, first waits for Options::limiter when one is set.
//
// A Transfer refers to its client and options, which must outlive it; it keeps no state between
// calls, and Fetch may run on any number of threads at once for different files.

#include <string>
#include <vector>

#include "internal/pkg/grib/cubes/part_file.h"
#include "internal/pkg/grib/decode/grid_scan.h"
#include "internal/pkg/grib/decode/inventory.h"
#include "internal/pkg/grib/fetch/options.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/httpclient/client.h"

namespace velmora::grib::fetch {

namespace detail {
class RangeFile;
}  // namespace detail

class Transfer {
 public:
  Transfer(const httpclient::Client& client, const Options& options)
      : client_(client), options_(options) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Fetches the forecast file of run at url into part (dest names the file in log entries), as
  // options.mode says. A final answer with a status other than 200 (206 for ranges) fails with
  // errcodes::ErrDownload wrapped as "bad status: <status line>", ranges that hold no GRIB2
  // message of their length with ErrDownload wrapped as "bad byte ranges from <url>: <why>";
  // transport and file errors are returned as they are. part holds the file on success.
  // select says what a winds download takes besides the winds (decode/grid_scan.h).
  core::Error Fetch(const core::Context& ctx, core::TimePoint run, const std::string& url,
                    const std::string& dest, const decode::Selection& select,
                    cubes::PartFile& part) const;

  // Whether the server holds the file at url yet: true when it answers 200, false for 404 (the
  // forecast's later steps are published up to an hour after its first ones). Only the head is
  // read. Another status fails like Fetch's; the request waits for the limiter like any other.
  core::Result<bool> Published(const core::Context& ctx, const std::string& url) const;

 private:
  enum class RangeAnswer { kRanges, kWhole, kUnsatisfiable };

  // Waits for the limiter, when there is one, and counts the request that follows.
  core::Error Admit(const core::Context& ctx) const;
  // body, counting the bytes it is given when downloads are counted.
  httpclient::BodyFunc Counted(httpclient::BodyFunc body) const;
  // The whole body of url into part.
  core::Error Whole(const core::Context& ctx, const std::string& url, cubes::PartFile& part) const;
  // The winds of url into part, or the whole file where that is what the server allows.
  core::Error Winds(const core::Context& ctx, core::TimePoint run, const std::string& url,
                    const std::string& dest, const decode::Selection& select,
                    cubes::PartFile& part) const;
  // The inventory of url.
  core::Result<std::string> Inventory(const core::Context& ctx, const std::string& url) const;
  // One request for ranges, placed into file. A 200 answer is declined, unless whole_fd is not
  // -1: then its body is written to whole_fd from the start.
  core::Result<RangeAnswer> RequestRanges(const core::Context& ctx, const std::string& url,
                                          const std::vector<decode::ByteRange>& ranges,
                                          detail::RangeFile& file, int whole_fd) const;

  const httpclient::Client& client_;
  const Options& options_;
};

}  // namespace velmora::grib::fetch
