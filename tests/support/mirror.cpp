/*
 * Serves forecast files over HTTP/1.1 on loopback, with one accepting thread and one thread per
 * connection. A connection thread reads a request head, logs it, may wait at the gate, and has
 * Answer turn the path into a file name and cycle, apply an injected fault, choose the byte spans
 * and stream them with the reference times patched in. Settings, logs and connection lists share
 * one mutex, which is not held while files are read or answers are sent. Listen has to succeed
 * before the accepting thread starts, and shutdown joins that thread before the others.
 */
#include "tests/support/mirror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "pkg/core/http_status.h"
#include "pkg/core/system.h"
#include "tests/support/grib_inventory.h"

namespace velmora::support {
namespace {

constexpr std::string_view kRoot = "/pub/data/nccf/com/gfs/prod/";
// Limit on bytes buffered while the blank line is still missing. It is tested before each recv, so
// the buffer can pass it by up to one 4096-byte chunk.
constexpr size_t kMaxHead = 64 * 1024;

// The standard phrase, or a neutral one for codes without (a test may inject any status).
std::string_view Phrase(int code) {
  std::string_view phrase = core::StatusText(code);
  return phrase.empty() ? "Status" : phrase;
}

// ParseRanges passes the string's own size as n, which leaves just the digit test; FileNameOf
// passes the fixed width of a field.
bool AllDigits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks nothing itself: the callers pass at most four characters that AllDigits has accepted, so
// v cannot overflow.
int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// What a target of the forecast layout asks for: a file name and the cycle of the directory.
struct Wanted {
  std::string name;            // "" when the target is not one of the layout
  std::array<int, 4> cycle{};  // year, month, day, hour
};

// Strips the layout from the front, one part at a time, and returns an empty name at the first
// mismatch. After the root, "gfs.20240115/06/atmos/gfs.t06z.x" gives the name "gfs.t06z.x" and the
// cycle {2024, 1, 15, 6}. Digits are checked, calendar values are not.
Wanted FileNameOf(std::string_view path) {
  if (!path.starts_with(kRoot)) return {};
  path.remove_prefix(kRoot.size());
  // gfs.YYYYMMDD/HH/atmos/<name>
  if (!path.starts_with("gfs.") || path.size() < 4 + 8 + 1) return {};
  if (!AllDigits(path.substr(4, 8), 8) || path[12] != '/') return {};
  const std::string_view date = path.substr(4, 8);
  path.remove_prefix(13);
  if (path.size() < 3 || !AllDigits(path.substr(0, 2), 2) || path[2] != '/') return {};
  const std::string_view hour = path.substr(0, 2);
  path.remove_prefix(3);
  if (!path.starts_with("atmos/")) return {};
  path.remove_prefix(6);
  // The name is later joined to dir_, so it must be a single path component that names an entry of
  // that directory.
  if (path.empty() || path.find('/') != std::string_view::npos || path == "." || path == "..") {
    return {};
  }
  // A forecast file names its cycle hour a second time; the two must agree.
  if (path.starts_with("gfs.t") && path.substr(5, 2) != hour) return {};
  return {std::string(path),
          {Number(date.substr(0, 4)), Number(date.substr(4, 2)), Number(date.substr(6, 2)),
           Number(hour)}};
}

// The seven octets 13-19 of section 1 of a GRIB2 message (year in two, then month, day, hour,
// minute, second) that make its reference time the given cycle, and where they go in the file.
struct Patch {
  size_t offset;
  std::array<char, 7> octets;
};

// One patch per GRIB2 message at the start of the file, walking the messages by the lengths in
// their section 0; whatever is not a GRIB2 message ends the walk and is served as it is.
std::vector<Patch> ReferencePatches(int file, size_t size, const std::array<int, 4>& cycle) {
  // The year goes high octet first: 2024 is 0x07E8, so the octets are 0x07 and 0xE8. Minute and
  // second are zero because a cycle is a whole hour.
  const std::array<char, 7> octets = {static_cast<char>(cycle[0] >> 8),
                                      static_cast<char>(cycle[0] & 0xff),
                                      static_cast<char>(cycle[1]),
                                      static_cast<char>(cycle[2]),
                                      static_cast<char>(cycle[3]),
                                      0,
                                      0};
  std::vector<Patch> patches;
  size_t at = 0;
  // The 16 octets of section 0 and the first five of section 1, the last of which is the section
  // number and must be 1.
  unsigned char head[16 + 5];
  // The subtraction cannot wrap, since at advances by no more than size - at. The 35 bytes asked
  // for just cover the patch, which takes up offsets 28 to 34 of the message.
  while (size - at >= 16 + 19 &&
         pread(file, head, sizeof head, static_cast<off_t>(at)) ==
             static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, "GRIB", 4) == 0 && head[7] == 2 && head[16 + 4] == 1) {
    uint64_t length = 0;
    for (size_t i = 8; i < 16; ++i) length = length << 8 | head[i];
    // Besides rejecting a message that runs past the file, this keeps the walk moving: a length of
    // 0 would leave at on the same message for good.
    if (length < 16 + 19 || length > size - at) break;
    patches.push_back({at + 16 + 12, octets});
    at += static_cast<size_t>(length);
  }
  return patches;
}

// Applies the patches that fall into the bytes [off, off + n) held in buf.
void ApplyPatches(const std::vector<Patch>& patches, size_t off, char* buf, size_t n) {
  // Compared octet by octet, because a range or chunk may start or end inside a patch. With a
  // patch at 28 and a buffer starting at 30, the first two octets are skipped and the third goes
  // to buf[0].
  for (const Patch& p : patches) {
    for (size_t i = 0; i < p.octets.size(); ++i) {
      const size_t at = p.offset + i;
      if (at >= off && at < off + n) buf[at - off] = p.octets[i];
    }
  }
}

// extra must be empty or whole header lines, each with its own CRLF, because the final CRLF
// written here is the blank line that ends the head.
std::string Head(int code, std::string_view reason, size_t length, bool keep_alive,
                 std::string_view extra = {}, std::string_view type = "application/octet-stream") {
  std::ostringstream out;
  out << "HTTP/1.1 " << code << ' ' << reason << "\r\n"
      << "Content-Length: " << length << "\r\n"
      << "Content-Type: " << type << "\r\n"
      << (keep_alive ? "" : "Connection: close\r\n") << extra << "\r\n";
  return out.str();
}

// The ranges of a "bytes=a-b,c-,-n" header value over a file of size bytes, clamped to the file,
// unsatisfiable ones dropped (RFC 9110, 14.1.2). nullopt when the value is not a byte-range set,
// which is then ignored as the RFC asks.
std::optional<std::vector<std::pair<size_t, size_t>>> ParseRanges(std::string_view value,
                                                                  size_t size) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::vector<std::pair<size_t, size_t>> out;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = piece.substr(0, dash), b = piece.substr(dash + 1);
    // At most 18 digits fit in 64 bits, so the std::stoull calls below cannot throw for overflow.
    // A lone "-" has neither bound and voids the whole set.
    if ((!a.empty() && !AllDigits(a, a.size())) || (!b.empty() && !AllDigits(b, b.size())) ||
        (a.empty() && b.empty()) || a.size() > 18 || b.size() > 18) {
      return std::nullopt;
    }
    if (a.empty()) {  // the last n bytes
      const size_t n = std::stoull(std::string(b));
      // Over 100 bytes, "-30" becomes 70 to 99, and "-500" is cut to the whole file, 0 to 99. A
      // count of zero or an empty file adds no range.
      if (n > 0 && size > 0) out.emplace_back(size - std::min(n, size), size - 1);
      continue;
    }
    const size_t first = std::stoull(std::string(a));
    // For an empty file size - 1 wraps around, but the test of first against size then drops the
    // range before last is used.
    size_t last = b.empty() ? size - 1 : std::stoull(std::string(b));
    // A reversed range makes the whole header invalid, while one that starts past the end is just
    // dropped. Over 100 bytes, "90-200" becomes 90 to 99 and "100-" disappears.
    if (!b.empty() && last < first) return std::nullopt;
    if (first >= size) continue;
    out.emplace_back(first, std::min(last, size - 1));
  }
  return out;
}

}  // namespace

std::unique_ptr<Mirror> Mirror::Start(std::string dir, uint16_t port) {
  std::unique_ptr<Mirror> m(new Mirror(std::move(dir)));
  m->port_ = port;
  if (!m->Listen()) return nullptr;
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to the caller,
  // as the Mirror itself does not move. If Listen fails, no thread exists and the destructor
  // closes whatever was opened.
  m->acceptor_ = std::thread([p = m.get()] { p->AcceptLoop(); });
  return m;
}

bool Mirror::Listen() {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "mirror: pipe2: %s\n", core::ErrnoText(errno).c_str());
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    std::fprintf(stderr, "mirror: socket: %s\n", core::ErrnoText(errno).c_str());
    return false;
  }
  // A server brought back on its old port finds that port still held by the closed connections
  // of its predecessor, in TIME_WAIT.
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);  // 0: the kernel picks a free port
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0) {
    std::fprintf(stderr, "mirror: bind/listen: %s\n", core::ErrnoText(errno).c_str());
    return false;
  }
  // Reads back the port actually bound, which matters when 0 was asked for. port_ is not written
  // after this, so the threads and the URL methods read it without the lock.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

// The order matters: set the flag and break the connections, wake the waiters, stop the accepting
// thread, join the connection threads, and close the descriptors last, when no thread polls them
// any more.
Mirror::~Mirror() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    // shutdown makes blocked recv and send calls return but leaves the descriptor open; closing it
    // remains the job of the Serve thread that owns it.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.SignalAll();
  if (wake_pipe_[1] >= 0) {
    // The byte makes the pipe readable, which ends the accepting thread's poll, as that has no
    // timeout.
    const char b = 1;
    (void)!write(wake_pipe_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The accepting thread has ended, so no thread can be added now. The list is moved out because
    // each Serve needs mu_ to finish, and joining with the lock held would deadlock.
    core::MutexLock lock(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string Mirror::RootURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string Mirror::BaseURL() const {
  // Drops the first slash of kRoot, which RootURL already supplies, and the last one.
  return RootURL() + std::string(kRoot.substr(1, kRoot.size() - 2));
}

void Mirror::SetFault(const std::string& name, MirrorFault fault) {
  core::MutexLock lock(mu_);
  faults_[name] = std::move(fault);
}

void Mirror::ClearFaults() {
  core::MutexLock lock(mu_);
  faults_.clear();
}

void Mirror::SetGate(int n) {
  core::MutexLock lock(mu_);
  gate_ = n;
  // Closes the gate again, so a new n has to be reached afresh even if an earlier gate had opened.
  gate_open_ = false;
}

std::vector<std::string> Mirror::Requests() const {
  core::MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> Mirror::RangeHeaders() const {
  core::MutexLock lock(mu_);
  return ranges_;
}

int64_t Mirror::BytesSent() const {
  core::MutexLock lock(mu_);
  return bytes_sent_;
}

void Mirror::SetRanges(MirrorRanges mode) {
  core::MutexLock lock(mu_);
  range_mode_ = mode;
}

void Mirror::SetInventories(bool served) {
  core::MutexLock lock(mu_);
  inventories_ = served;
}

size_t Mirror::RequestCount() const {
  core::MutexLock lock(mu_);
  return requests_.size();
}

size_t Mirror::ConnectionCount() const {
  core::MutexLock lock(mu_);
  return connections_;
}

int Mirror::PeakInFlight() const {
  core::MutexLock lock(mu_);
  return peak_in_flight_;
}

void Mirror::ResetLog() {
  core::MutexLock lock(mu_);
  requests_.clear();
  ranges_.clear();
  bytes_sent_ = 0;
  // Requests still being answered count toward the new peak, so it starts from their number and
  // not from zero.
  peak_in_flight_ = in_flight_;
}

void Mirror::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so that clients waiting in the queue cannot delay shutdown.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Heads and bodies go out in separate writes; without this, Nagle's algorithm and the
    // peer's delayed acknowledgement add 40 ms to every answer on a kept-alive connection.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    core::MutexLock lock(mu_);
    // Checked under the same lock that registers the connection: either the destructor finds fd in
    // conn_fds_ and shuts it down, or this test sees stopping_ and closes it. Otherwise a
    // connection accepted during shutdown could leave its thread blocked in recv.
    if (stopping_) {
      close(fd);
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    // A finished thread stays in the list until the destructor joins it.
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Mirror::Serve(int fd) {
  std::string buf;
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) goto done;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      const std::string head = buf.substr(0, end);
      // Bytes after the blank line stay in buf as the start of the next request, so requests sent
      // back to back are answered in turn.
      buf.erase(0, end + 4);
      std::istringstream lines(head);
      std::string method, target, version;
      lines >> method >> target >> version;
      bool keep_alive = version == "HTTP/1.1";
      std::string line;
      std::string range;
      // The first line read is the remainder of the request line, empty once its CR is gone, and
      // matches neither header.
      while (std::getline(lines, line)) {
        if (line.ends_with('\r')) line.pop_back();
        // Header names are matched in a lowered copy, so the logged range keeps the case the
        // client sent.
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("connection:") && lower.find("close") != std::string::npos) {
          keep_alive = false;
        }
        if (lower.starts_with("range:")) {
          range = line.substr(6);
          while (!range.empty() && range.front() == ' ') range.erase(0, 1);
        }
      }
      {
        core::MutexLock lock(mu_);
        // Target and range are added under one lock, so the same index in both logs means the same
        // request.
        requests_.push_back(target);
        ranges_.push_back(range);
        ++in_flight_;
        peak_in_flight_ = std::max(peak_in_flight_, in_flight_);
        // Once reached, the gate stays open: answers that finish lower the count again.
        if (gate_ > 0 && in_flight_ >= gate_) gate_open_ = true;
        stop_cv_.SignalAll();
        if (gate_ > 0) {
          // The deadline is fixed once, so wakeups caused by other requests do not extend the
          // wait. With a gate of 3, two requests wait here until the third opens it, and then all
          // three go on.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!stopping_ && !gate_open_ && stop_cv_.WaitUntil(mu_, until)) {
          }
        }
      }
      const bool again = Answer(fd, method, target, range, keep_alive);
      {
        core::MutexLock lock(mu_);
        --in_flight_;
      }
      if (!again || !keep_alive) goto done;
    }
  }
done:
  // Removing and closing fd under one lock keeps the destructor from shutting down a number that
  // has been closed and given to another descriptor.
  core::MutexLock lock(mu_);
  std::erase(conn_fds_, fd);
  close(fd);
}

bool Mirror::Answer(int fd, const std::string& method, const std::string& target,
                    const std::string& range, bool keep_alive) {
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  // The hop count travels in the URL, so the server keeps no state per client. With Redirects at
  // 2, the plain path leads to "?hop=1", that to "?hop=2", and the third request gets the real
  // answer.
  int hop = 0;
  if (q != std::string::npos && target.compare(q + 1, 4, "hop=") == 0) {
    hop = std::atoi(target.c_str() + q + 5);
  }
  auto send_text = [&](int code, std::string_view reason, std::string_view extra = {}) {
    const std::string body = "status " + std::to_string(code) + "\n";
    const std::string msg = Head(code, reason, body.size(), keep_alive, extra) + body;
    return SendAll(fd, msg.data(), msg.size());
  };
  if (method != "GET") return send_text(405, Phrase(405));
  const Wanted wanted = FileNameOf(path);
  const std::string& name = wanted.name;
  if (name.empty()) return send_text(404, Phrase(404));

  MirrorFault fault;
  MirrorRanges mode;
  bool inventories;
  {
    // Copies the settings so that the lock is free during the transfer; a change made meanwhile
    // applies from the next request. Faults match the exact name, so one set for a file does not
    // touch its ".idx".
    core::MutexLock lock(mu_);
    if (auto it = faults_.find(name); it != faults_.end()) fault = it->second;
    mode = range_mode_;
    inventories = inventories_;
  }
  // Redirects come first, so a drop or status set in the same fault takes effect at the end of the
  // chain.
  if (hop < fault.Redirects) {
    const std::string location = "Location: " + path + "?hop=" + std::to_string(hop + 1) + "\r\n";
    return send_text(302, Phrase(302), location);
  }
  if (fault.Drop) return false;
  if (fault.Status != 0) {
    return send_text(fault.Status, fault.Reason.empty() ? Phrase(fault.Status) : fault.Reason);
  }

  // An inventory made from its file, unless the directory holds one of its own.
  constexpr std::string_view kInventory = ".idx";
  std::string made;
  bool use_made = false;
  if (std::string_view(name).ends_with(kInventory)) {
    if (!inventories) return send_text(404, Phrase(404));
    struct stat own;
    if (stat((dir_ + "/" + name).c_str(), &own) != 0) {
      const std::string data = dir_ + "/" + name.substr(0, name.size() - kInventory.size());
      const int file = open(data.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) close(file);
        return send_text(404, Phrase(404));
      }
      char cycle[16];
      std::snprintf(cycle, sizeof cycle, "%04d%02d%02d%02d", wanted.cycle[0], wanted.cycle[1],
                    wanted.cycle[2], wanted.cycle[3]);
      made = InventoryOf(file, static_cast<uint64_t>(st.st_size), cycle);
      close(file);
      // A flag of its own, because an empty text in made would still be the answer.
      use_made = true;
    }
  }

  // Streamed from the file, so that full-size forecast files cost no more memory than small ones.
  int file = -1;
  size_t size = made.size();
  std::vector<Patch> patches;
  if (!use_made) {
    file = open((dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) close(file);
      return send_text(404, Phrase(404));
    }
    size = static_cast<size_t>(st.st_size);
    patches = ReferencePatches(file, size, wanted.cycle);
  }

  // The answer's body: spans of the file, and the framing of a multipart answer between them.
  struct Piece {
    std::string text;
    size_t from = 0, length = 0;  // of the file, when text is empty
  };
  std::vector<Piece> pieces;
  int code = 200;
  std::string extra;
  std::string type = "application/octet-stream";
  std::optional<std::vector<std::pair<size_t, size_t>>> ranges;
  if (!range.empty() && mode != MirrorRanges::kIgnore) ranges = ParseRanges(range, size);
  // A valid set with nothing left in it gets 416, whereas a malformed header leaves ranges unset
  // and gets the whole file.
  if (ranges && ranges->empty()) {
    if (file >= 0) close(file);
    return send_text(416, Phrase(416), "Content-Range: bytes */" + std::to_string(size) + "\r\n");
  }
  // Appended rather than concatenated: g++ 12 warns falsely (-Wrestrict) on "/" + std::string.
  std::string total = "/";
  total += std::to_string(size);
  // Counts the ranges left after the unsatisfiable ones were dropped: "0-9,5000-" over 100 bytes
  // is answered as a single range, even when several are not honoured.
  if (ranges && ranges->size() == 1) {
    code = 206;
    const auto [first, last] = ranges->front();
    extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + total +
            "\r\n";
    pieces.push_back({"", first, last - first + 1});
  } else if (ranges && mode == MirrorRanges::kHonour) {
    code = 206;
    std::string boundary;
    {
      core::MutexLock lock(mu_);
      // A new number for each multipart answer keeps the boundaries of different answers apart.
      boundary = "velmora-mirror-" + std::to_string(++boundaries_);
    }
    type = "multipart/byteranges; boundary=" + boundary;
    for (const auto& [first, last] : *ranges) {
      pieces.push_back({"\r\n--" + boundary +
                            "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                            std::to_string(first) + "-" + std::to_string(last) + total + "\r\n\r\n",
                        0, 0});
      pieces.push_back({"", first, last - first + 1});
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  } else {
    pieces.push_back({"", 0, size});
  }
  size_t length = 0;
  // The announced length includes the multipart framing as well as the file bytes.
  for (const Piece& p : pieces) length += p.text.empty() ? p.length : p.text.size();

  // length is what the head announces and limit is what is really sent. A TruncateAt at or beyond
  // length changes nothing.
  size_t limit = length;
  if (fault.TruncateAt >= 0) limit = std::min(limit, static_cast<size_t>(fault.TruncateAt));
  const bool slow = fault.SlowDelay.count() > 0;
  // At least 1, because the send loop advances by chunk and would not move with 0. The buffer
  // holds one chunk, whatever the file's size.
  const size_t chunk = slow ? std::max<size_t>(fault.SlowChunk, 1) : 256 * 1024;
  std::string buf(chunk, '\0');
  const std::string head =
      Head(code, code == 206 ? Phrase(206) : "OK", length, keep_alive, extra, type);
  bool ok = SendAll(fd, head.data(), head.size());
  size_t sent = 0;
  for (const Piece& p : pieces) {
    if (!ok || sent >= limit) break;
    if (!p.text.empty()) {
      const size_t n = std::min(p.text.size(), limit - sent);
      ok = SendAll(fd, p.text.data(), n);
      sent += n;
      continue;
    }
    for (size_t off = 0; ok && off < p.length && sent < limit; off += chunk) {
      // With chunks of 512, a span of 1200 bytes goes out as 512, 512 and 176; with a limit of
      // 1000 it ends after 512 and 488.
      const size_t want = std::min({chunk, p.length - off, limit - sent});
      const size_t at = p.from + off;
      if (use_made) {
        std::memcpy(buf.data(), made.data() + at, want);
      } else {
        // A short read, as when the file has shrunk, ends the answer. The head has already gone
        // out, so closing the connection is the one way left to tell the client.
        ok = pread(file, buf.data(), want, static_cast<off_t>(at)) == static_cast<ssize_t>(want);
        if (ok) ApplyPatches(patches, at, buf.data(), want);
      }
      ok = ok && (!slow || SleepUnlessStopped(fault.SlowDelay)) && SendAll(fd, buf.data(), want);
      sent += want;
    }
  }
  if (file >= 0) close(file);
  // After a cut body the connection has to close, or the client would go on waiting for the bytes
  // the head announced.
  return ok && limit == length;
}

bool Mirror::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default kills the whole test process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    {
      core::MutexLock lock(mu_);
      // Counted after each send, so an answer that breaks off midway still adds the bytes that
      // were accepted.
      bytes_sent_ += n;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Mirror::SleepUnlessStopped(std::chrono::milliseconds d) {
  core::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + d;
  // stop_cv_ is also signalled for each arriving request, so the loop goes back to waiting for the
  // same deadline unless the server is stopping.
  while (!stopping_ && stop_cv_.WaitUntil(mu_, until)) {
  }
  return !stopping_;
}

}  // namespace velmora::support
