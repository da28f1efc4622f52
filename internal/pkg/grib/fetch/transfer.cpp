#include "internal/pkg/grib/fetch/transfer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/grib/fetch/detail/byte_ranges.h"
#include "pkg/core/system.h"

namespace velmora::grib::fetch {
namespace {

using decode::ByteRange;
using decode::WindRanges;
using detail::ByterangesBoundary;
using detail::MultipartReader;
using detail::ParseContentRange;
using detail::RangeFile;
using detail::RangeHeader;

// NOMADS inventories are some 50 KB; a body far larger is not one.
constexpr size_t kMaxInventory = 4 << 20;

core::Error BadRanges(const std::string& url, const std::string& why) {
  return errcodes::Wrap(errcodes::ErrDownload, "bad byte ranges from " + url + ": " + why);
}

// Writes a body from the start of fd, whatever was there (pwrite: the descriptor's own offset is
// left for the whole-file writer of a later fallback).
class FromStart {
 public:
  FromStart(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  core::Error Begin() {
    at_ = 0;
    if (ftruncate(fd_, 0) != 0) return core::OSError("truncate " + name_, errno);
    return {};
  }
  core::Error Write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = pwrite(fd_, chunk.data(), chunk.size(), at_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::OSError("write " + name_, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      at_ += n;
    }
    return {};
  }

 private:
  const int fd_;
  const std::string name_;
  off_t at_ = 0;
};

// Checks that each message range of the inventory holds one GRIB2 message of exactly its length
// where the local file has it.
core::Error CheckMessages(const WindRanges& wanted, const RangeFile& file, int fd,
                          const std::string& url) {
  const int64_t end = file.LastOf(wanted.merged.size() - 1);
  for (const ByteRange& m : wanted.messages) {
    const int64_t last = m.last >= 0 ? m.last : end;
    const int64_t length = last - m.first + 1;
    const std::string which = "bytes " + std::to_string(m.first) + "-" + std::to_string(last);
    unsigned char head[16] = {};
    const int64_t local = file.LocalOffset(m.first);
    const bool read = length >= 16 && local >= 0 &&
                      pread(fd, head, sizeof head, static_cast<off_t>(local)) ==
                          static_cast<ssize_t>(sizeof head);
    if (!read || std::string_view(reinterpret_cast<const char*>(head), 4) != "GRIB") {
      return BadRanges(url, which + " do not start with a GRIB message");
    }
    uint64_t declared = 0;
    for (size_t i = 8; i < 16; ++i) declared = declared << 8 | head[i];
    if (head[7] != 2 || declared != static_cast<uint64_t>(length)) {
      return BadRanges(url, which + " do not hold one GRIB2 message (it declares " +
                                std::to_string(declared) + " bytes)");
    }
  }
  return {};
}

}  // namespace

core::Result<std::string> Transfer::Inventory(const core::Context& ctx,
                                              const std::string& url) const {
  if (core::Error err = Admit(ctx)) return err;
  std::string text;
  auto status = client_.Get(
      ctx, url, [](const httpclient::Status& s) { return s.Code == 200; },
      Counted([&](std::string_view chunk) -> core::Error {
        if (text.size() + chunk.size() > kMaxInventory) {
          return core::New("inventory larger than " + std::to_string(kMaxInventory) + " bytes");
        }
        text.append(chunk);
        return {};
      }));
  if (!status.ok()) return status.error();
  if (status->Code != 200) return core::New("inventory answered " + status->Line);
  return text;
}

core::Result<Transfer::RangeAnswer> Transfer::RequestRanges(const core::Context& ctx,
                                                            const std::string& url,
                                                            const std::vector<ByteRange>& ranges,
                                                            RangeFile& file, int whole_fd) const {
  if (core::Error err = Admit(ctx)) return err;
  std::optional<MultipartReader> multipart;
  std::optional<FromStart> whole;
  bool single = false;
  core::Error refused;  // why an answer's body was declined
  auto accept = [&](const httpclient::Status& s) {
    if (s.Code == 206) {
      if (auto type = s.Header("content-type")) {
        if (auto boundary = ByterangesBoundary(*type)) {
          multipart.emplace(*boundary, file);
          return true;
        }
      }
      auto range = s.Header("content-range");
      if (!range) {
        refused = BadRanges(url, "a 206 answer without Content-Range");
        return false;
      }
      auto cr = ParseContentRange(*range);
      if (!cr.ok()) {
        refused = BadRanges(url, cr.error().Text());
        return false;
      }
      if (core::Error err = file.BeginPart(*cr)) {
        refused = BadRanges(url, err.Text());
        return false;
      }
      single = true;
      return true;
    }
    if (s.Code == 200 && whole_fd >= 0) {
      whole.emplace(whole_fd, file.name());
      if (core::Error err = whole->Begin()) {
        refused = err;
        return false;
      }
      return true;
    }
    return false;
  };
  auto body = [&](std::string_view chunk) -> core::Error {
    core::Error err;
    if (multipart) {
      err = multipart->Feed(chunk);
    } else if (single) {
      err = file.Write(chunk);
    } else if (whole) {
      return whole->Write(chunk);
    }
    return err ? BadRanges(url, err.Text()) : core::Error();
  };
  auto status = client_.Get(ctx, url, {RangeHeader(ranges)}, accept, Counted(body));
  if (!status.ok()) return status.error();
  if (refused) return refused;
  switch (status->Code) {
    case 206:
      if (multipart) {
        if (core::Error err = multipart->Finish()) return BadRanges(url, err.Text());
      }
      return RangeAnswer::kRanges;
    case 200:
      return RangeAnswer::kWhole;
    case 416:
      return RangeAnswer::kUnsatisfiable;
    default:
      return errcodes::Wrap(errcodes::ErrDownload, "bad status: " + status->Line);
  }
}

core::Error Transfer::Winds(const core::Context& ctx, core::TimePoint run, const std::string& url,
                            const std::string& dest, const decode::Selection& select,
                            cubes::PartFile& part) const {
  const auto whole_instead = [&](const core::Error& why) {
    options_.logger.Info("forecast inventory unusable, fetching the whole file",
                         {logger::String("file", dest), logger::Err(why)});
    if (ftruncate(part.fd(), 0) != 0) return core::OSError("truncate " + part.path(), errno);
    return Whole(ctx, url, part);
  };

  auto inventory = Inventory(ctx, url + ".idx");
  // A run that is being stopped is no reason to fetch the whole file.
  if (!inventory.ok() && ctx.Done()) return inventory.error();
  if (!inventory.ok()) return whole_instead(inventory.error());
  auto wanted = decode::ParseInventory(*inventory, run, select);
  if (!wanted.ok()) return whole_instead(wanted.error());

  RangeFile file(part.fd(), part.path(), wanted->merged);
  const bool one_at_a_time =
      options_.ranges && options_.ranges->one_range_per_request.load(std::memory_order_relaxed);
  if (wanted->merged.size() > 1 && !one_at_a_time) {
    auto answer = RequestRanges(ctx, url, wanted->merged, file, -1);
    if (!answer.ok()) return answer.error();
    if (*answer == RangeAnswer::kUnsatisfiable) {
      return whole_instead(core::New("the server cannot satisfy its byte ranges"));
    }
    // Whatever is still missing comes one range at a time, here and for the files after this.
    if (!file.Missing().empty() && options_.ranges) {
      options_.ranges->one_range_per_request.store(true, std::memory_order_relaxed);
    }
  }
  for (const ByteRange& r : file.Missing()) {
    auto answer = RequestRanges(ctx, url, {r}, file, part.fd());
    if (!answer.ok()) return answer.error();
    if (*answer == RangeAnswer::kUnsatisfiable) {
      return whole_instead(core::New("the server cannot satisfy its byte ranges"));
    }
    if (*answer == RangeAnswer::kWhole) {
      options_.logger.Info("forecast server ignores byte ranges, keeping the whole file",
                           {logger::String("file", dest)});
      return {};
    }
  }
  if (!file.Missing().empty()) {
    const ByteRange r = file.Missing().front();
    return BadRanges(url, "bytes from " + std::to_string(r.first) + " were not sent");
  }
  return CheckMessages(*wanted, file, part.fd(), url);
}

core::Error Transfer::Admit(const core::Context& ctx) const {
  core::Error err = options_.limiter ? options_.limiter->Acquire(ctx) : core::Error();
  if (!err && options_.metrics != nullptr) options_.metrics->Downloaded(1, 0);
  return err;
}

httpclient::BodyFunc Transfer::Counted(httpclient::BodyFunc body) const {
  if (options_.metrics == nullptr) return body;
  return [m = options_.metrics, body = std::move(body)](std::string_view chunk) {
    m->Downloaded(0, static_cast<int64_t>(chunk.size()));
    return body(chunk);
  };
}

core::Error Transfer::Whole(const core::Context& ctx, const std::string& url,
                            cubes::PartFile& part) const {
  if (core::Error err = Admit(ctx)) return err;
  auto status = client_.Get(
      ctx, url, [](const httpclient::Status& s) { return s.Code == 200; },
      Counted(httpclient::WriteTo(part.fd(), part.path())));
  if (!status.ok()) return status.error();
  if (status->Code != 200) {
    return errcodes::Wrap(errcodes::ErrDownload, "bad status: " + status->Line);
  }
  return {};
}

core::Result<bool> Transfer::Published(const core::Context& ctx, const std::string& url) const {
  if (core::Error err = Admit(ctx)) return err;
  auto status = client_.Get(
      ctx, url, [](const httpclient::Status&) { return false; },
      [](std::string_view) { return core::Error(); });
  if (!status.ok()) return status.error();
  if (status->Code == 200) return true;
  if (status->Code == 404) return false;
  return errcodes::Wrap(errcodes::ErrDownload, "bad status: " + status->Line);
}

core::Error Transfer::Fetch(const core::Context& ctx, core::TimePoint run, const std::string& url,
                            const std::string& dest, const decode::Selection& select,
                            cubes::PartFile& part) const {
  return options_.mode == DownloadMode::kWinds ? Winds(ctx, run, url, dest, select, part)
                                               : Whole(ctx, url, part);
}

}  // namespace velmora::grib::fetch
