#include "internal/pkg/grib/fetch/detail/byte_ranges.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include "pkg/core/strconv.h"
#include "pkg/core/system.h"

namespace velmora::grib::fetch::detail {
namespace {

// Headers of a part and the text between parts are a few hundred bytes; anything far larger is
// no multipart/byteranges body.
constexpr size_t kMaxText = 16 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ToInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string RangeHeader(const std::vector<decode::ByteRange>& ranges) {
  std::string out = "Range: bytes=";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ranges[i].first) + '-';
    if (ranges[i].last >= 0) out += std::to_string(ranges[i].last);
  }
  return out;
}

core::Result<ContentRange> ParseContentRange(std::string_view value) {
  const auto bad = [&] { return core::New("malformed Content-Range " + core::Quote(value)); };
  std::string_view v = Trim(value);
  if (v.size() < 6 || Lower(v.substr(0, 6)) != "bytes ") return bad();
  v = Trim(v.substr(6));
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return bad();
  }
  ContentRange cr;
  if (!ToInt(v.substr(0, dash), cr.first) ||
      !ToInt(v.substr(dash + 1, slash - dash - 1), cr.last) || cr.last < cr.first) {
    return bad();
  }
  const std::string_view total = v.substr(slash + 1);
  if (total != "*" && (!ToInt(total, cr.total) || cr.last >= cr.total)) return bad();
  return cr;
}

std::optional<std::string> ByterangesBoundary(std::string_view content_type) {
  std::string_view rest = content_type;
  const size_t semi = rest.find(';');
  if (Lower(Trim(rest.substr(0, semi))) != "multipart/byteranges") return std::nullopt;
  while (semi != std::string_view::npos && !rest.empty()) {
    const size_t at = rest.find(';');
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
    const size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || Lower(Trim(param.substr(0, eq))) != "boundary") continue;
    std::string_view raw = Trim(param.substr(eq + 1));
    std::string boundary;
    if (raw.size() >= 2 && raw.front() == '"') {
      // A quoted string may hold ";" itself; take it up to its closing quote.
      const std::string_view from =
          content_type.substr(static_cast<size_t>(raw.data() - content_type.data()) + 1);
      for (size_t i = 0; i < from.size(); ++i) {
        if (from[i] == '\\' && i + 1 < from.size()) {
          boundary += from[++i];
        } else if (from[i] == '"') {
          return boundary.empty() ? std::nullopt : std::optional<std::string>(boundary);
        } else {
          boundary += from[i];
        }
      }
      return std::nullopt;
    }
    boundary.assign(raw);
    if (boundary.empty()) return std::nullopt;
    return boundary;
  }
  return std::nullopt;
}

RangeFile::RangeFile(int fd, std::string name, std::vector<decode::ByteRange> ranges)
    : fd_(fd), name_(std::move(name)) {
  int64_t local = 0;
  for (const decode::ByteRange& r : ranges) {
    slots_.push_back(Slot{r, local, r.last, {}});
    if (r.last >= 0) local += r.last - r.first + 1;
  }
}

core::Error RangeFile::BeginPart(const ContentRange& cr) {
  if (cr.last < cr.first || (cr.total >= 0 && cr.last >= cr.total)) {
    return core::New(name_ + ": answer part " + std::to_string(cr.first) + "-" +
                     std::to_string(cr.last) + " is malformed");
  }
  for (Slot& s : slots_) {
    // The end of an open range is the end of the file, which the answer tells.
    if (s.remote.last < 0 && cr.first <= s.remote.first && s.remote.first <= cr.last) {
      s.last = cr.total >= 0 ? cr.total - 1 : std::max(s.last, cr.last);
    }
  }
  in_part_ = true;
  next_ = cr.first;
  part_last_ = cr.last;
  return {};
}

void RangeFile::Mark(Slot& s, int64_t first, int64_t last) {
  s.got.emplace_back(first, last);
  std::sort(s.got.begin(), s.got.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& span : s.got) {
    if (!merged.empty() && span.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  s.got = std::move(merged);
}

core::Error RangeFile::Write(std::string_view chunk) {
  if (chunk.empty()) return {};
  const int64_t n = static_cast<int64_t>(chunk.size());
  if (!in_part_ || next_ + n - 1 > part_last_) {
    return core::New(name_ + ": answer part runs past its Content-Range");
  }
  const int64_t first = next_;
  const int64_t last = next_ + n - 1;
  for (Slot& s : slots_) {
    const int64_t end = s.last >= 0 ? s.last : std::numeric_limits<int64_t>::max();
    const int64_t from = std::max(first, s.remote.first);
    const int64_t to = std::min(last, end);
    if (from > to) continue;
    const char* data = chunk.data() + (from - first);
    size_t size = static_cast<size_t>(to - from + 1);
    off_t at = static_cast<off_t>(s.local + (from - s.remote.first));
    while (size > 0) {
      const ssize_t w = pwrite(fd_, data, size, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::OSError("write " + name_, errno);
      }
      data += w;
      size -= static_cast<size_t>(w);
      at += w;
    }
    Mark(s, from, to);
  }
  next_ = last + 1;
  return {};
}

std::vector<decode::ByteRange> RangeFile::Missing() const {
  std::vector<decode::ByteRange> out;
  for (const Slot& s : slots_) {
    const bool whole = s.last >= 0 && s.got.size() == 1 && s.got[0].first <= s.remote.first &&
                       s.got[0].second >= s.last;
    if (!whole) out.push_back(s.remote);
  }
  return out;
}

int64_t RangeFile::LocalOffset(int64_t remote) const {
  for (const Slot& s : slots_) {
    if (remote >= s.remote.first && (s.last < 0 || remote <= s.last)) {
      return s.local + (remote - s.remote.first);
    }
  }
  return -1;
}

int64_t RangeFile::LastOf(size_t k) const { return k < slots_.size() ? slots_[k].last : -1; }

MultipartReader::MultipartReader(std::string boundary, RangeFile& out)
    : delimiter_("--" + std::move(boundary)), out_(out) {}

core::Error MultipartReader::Headers(std::string_view block) {
  std::optional<ContentRange> range;
  while (!block.empty()) {
    const size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || Lower(Trim(line.substr(0, colon))) != "content-range") {
      continue;
    }
    auto cr = ParseContentRange(line.substr(colon + 1));
    if (!cr.ok()) return cr.error();
    range = *cr;
  }
  if (!range) return core::New("multipart/byteranges part without a Content-Range");
  if (core::Error err = out_.BeginPart(*range)) return err;
  remaining_ = range->last - range->first + 1;
  state_ = State::kData;
  return {};
}

bool MultipartReader::Closing(std::string_view line) const {
  return line.starts_with(delimiter_) && line.substr(delimiter_.size()).starts_with("--");
}

core::Error MultipartReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (state_ == State::kDone) return {};  // the epilogue means nothing
    if (state_ == State::kData) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, chunk.size()));
      if (core::Error err = out_.Write(chunk.substr(0, take))) return err;
      remaining_ -= static_cast<int64_t>(take);
      chunk.remove_prefix(take);
      if (remaining_ == 0) state_ = State::kDelimiter;
      continue;
    }
    // Outside the data everything is lines: delimiters, the part's headers, the line breaks
    // around them and a preamble.
    const size_t eol = chunk.find('\n');
    const size_t take = eol == std::string_view::npos ? chunk.size() : eol + 1;
    text_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (text_.size() > kMaxText) return core::New("multipart/byteranges text too long");
    if (!text_.ends_with('\n')) continue;
    if (state_ == State::kDelimiter) {
      std::string_view line = text_;
      line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
      if (Closing(line)) {
        state_ = State::kDone;
      } else if (line.starts_with(delimiter_)) {
        if (!Trim(line.substr(delimiter_.size())).empty()) {
          return core::New("multipart/byteranges delimiter followed by text");
        }
        state_ = State::kHeaders;
      }
      text_.clear();
      continue;
    }
    // State::kHeaders: the block ends with an empty line.
    if (text_ == "\r\n" || text_ == "\n") {
      return core::New("multipart/byteranges part without a Content-Range");
    }
    if (text_.ends_with("\r\n\r\n") || text_.ends_with("\n\n")) {
      core::Error err = Headers(text_);
      text_.clear();
      if (err) return err;
    }
  }
  return {};
}

core::Error MultipartReader::Finish() const {
  // The closing delimiter needs no line break after it.
  if (state_ == State::kDone || (state_ == State::kDelimiter && Closing(text_))) return {};
  return core::New("multipart/byteranges body ends before its closing delimiter");
}

}  // namespace velmora::grib::fetch::detail
