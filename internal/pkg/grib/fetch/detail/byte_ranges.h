#pragma once
// Range requests and their answers (RFC 9110, section 14): the Range header of a set of byte
// ranges, Content-Range values, the parts of a multipart/byteranges body, and RangeFile, which
// writes what arrives into a local file that holds the requested ranges back to back.
//
// The parsers are pure; RangeFile and MultipartReader are used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/grib/decode/inventory.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::grib::fetch::detail {

// "Range: bytes=0-99,200-": the header line asking for ranges, in the order given.
std::string RangeHeader(const std::vector<decode::ByteRange>& ranges);

// A Content-Range value: bytes first..last (both included) of a representation of total bytes
// (-1 when the server does not say).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};

// Reads "bytes 0-99/1000" or "bytes 0-99/*". Fails for anything else, an unsatisfied-range form
// ("bytes */1000") included.
core::Result<ContentRange> ParseContentRange(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." media type (quoted or not, parameters
// in any case), or nullopt for another type.
std::optional<std::string> ByterangesBoundary(std::string_view content_type);

// RangeFile: the requested ranges of a remote file, written back to back into fd (owned by the
// caller) at the offsets they take there: range k starts after the lengths of ranges 0..k-1. Bytes
// of an answer that fall outside every requested range are skipped. Not copyable.
class RangeFile {
 public:
  // ranges: ascending, disjoint, only the last one may run to the end of the file. name is
  // used in error texts.
  RangeFile(int fd, std::string name, std::vector<decode::ByteRange> ranges);
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  // Starts an answer part holding the remote bytes cr.first..cr.last. Fails when the part is
  // malformed (last before first) or ends beyond the end that cr.total gives.
  core::Error BeginPart(const ContentRange& cr);
  // The next bytes of the current part. Fails when they run past the part's end or cannot be
  // written ("write <name>: <reason>").
  core::Error Write(std::string_view chunk);
  // True when the current part got all its bytes.
  bool PartComplete() const { return in_part_ && next_ > part_last_; }

  const std::string& name() const { return name_; }

  // The requested ranges that have not arrived in full, in order.
  std::vector<decode::ByteRange> Missing() const;
  // Where remote byte `remote` of a requested range lies in the local file; -1 outside them.
  int64_t LocalOffset(int64_t remote) const;
  // The remote end of range k (included), once the answer told it for an open one; -1 before.
  int64_t LastOf(size_t k) const;

 private:
  struct Slot {
    decode::ByteRange remote;
    int64_t local = 0;
    int64_t last = -1;  // remote end, resolved from the answer for an open range
    std::vector<std::pair<int64_t, int64_t>> got;  // received remote spans, merged
  };
  void Mark(Slot& s, int64_t first, int64_t last);

  const int fd_;
  const std::string name_;
  std::vector<Slot> slots_;
  bool in_part_ = false;
  int64_t next_ = 0;       // the remote offset of the next byte of the current part
  int64_t part_last_ = 0;  // the current part's last remote offset
};

// MultipartReader: splits a multipart/byteranges body into its parts as it arrives and hands
// each part's bytes to a RangeFile. Each part's length is taken from its Content-Range, so the
// bytes are never searched for the boundary. Not copyable.
class MultipartReader {
 public:
  MultipartReader(std::string boundary, RangeFile& out);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next bytes of the body. Fails when the body is malformed: a part without a usable
  // Content-Range, headers or text between parts beyond a sane size, or a RangeFile failure.
  core::Error Feed(std::string_view chunk);
  // Fails unless the body ended with its closing delimiter after a complete part.
  core::Error Finish() const;

 private:
  enum class State { kDelimiter, kHeaders, kData, kDone };
  core::Error Headers(std::string_view block);
  bool Closing(std::string_view line) const;

  const std::string delimiter_;  // "--" + boundary
  RangeFile& out_;
  State state_ = State::kDelimiter;
  std::string text_;       // outside the data: the line being read, or the part headers so far
  int64_t remaining_ = 0;  // data bytes left in the current part
};

}  // namespace velmora::grib::fetch::detail
