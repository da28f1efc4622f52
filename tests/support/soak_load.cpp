/*
 * Drives a timed request load at a service on loopback and counts what comes back. Each worker
 * thread owns its connection, request maker and tally, so the request path shares just the stop
 * flag and two live counters. A worker waits for its time slot, dials if its connection is closed,
 * exchanges one request for one answer, then files the result as a status, an unexpected answer or
 * a connection error. On leaving its loop it merges its tally into the total under the mutex, and
 * Wait reads that total after joining the threads.
 */
#include "tests/support/soak_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/pkg/grib/util.h"
#include "pkg/core/system.h"
#include "tests/support/soak_answer.h"
#include "tests/support/soak_requests.h"

namespace velmora::support {
namespace {

using Clock = std::chrono::steady_clock;

// Applies to each worker's tally and again in Merge: four workers may hold 80 samples between
// them, yet the total keeps 20, favouring the workers that merge first.
constexpr size_t kMaxSamples = 20;
constexpr auto kDialTimeout = std::chrono::seconds(10);

// What became of one request.
enum class Outcome { kAnswer, kMalformed, kConnectionError };

// One keep-alive client connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  bool open() const { return fd_ >= 0; }

  // The parser is cleared with the descriptor, so half an answer from the old connection can't be
  // taken for the start of one on the next. Calling it again is harmless.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    parser_.Reset();
  }

  // Connects within kDialTimeout; false with the reason.
  bool Dial(std::string* why) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      *why = "socket: " + core::ErrnoText(errno);
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
      // The socket is non-blocking, so a connect under way reports EINPROGRESS. Once poll says the
      // socket is writable, SO_ERROR tells whether the connect succeeded (0) or why it failed.
      if (err == EINPROGRESS) {
        pollfd p{fd_, POLLOUT, 0};
        const int rc = poll(&p, 1, static_cast<int>(kDialTimeout / std::chrono::milliseconds(1)));
        socklen_t len = sizeof err;
        if (rc <= 0) {
          err = rc == 0 ? ETIMEDOUT : errno;
        } else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      *why = "connect: " + core::ErrnoText(err);
      Close();
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // Sends request and reads its answer (interim 1xx answers are passed over) until deadline.
  // Reading goes on while sending, so that a refusal that comes before the whole request is out
  // is still read. kConnectionError and kMalformed give the reason in *why.
  Outcome Exchange(std::string_view request, Clock::time_point deadline, SoakAnswer* answer,
                   std::string* why) {
    // A connection kept alive must be silent between answers: anything there now is an answer to
    // nothing, or the end of a connection that should have stayed open.
    if (parser_.Pending() > 0) {
      *why = "unsolicited bytes after the previous answer";
      return Outcome::kMalformed;
    }
    char buf[1 << 16];
    pollfd quiet{fd_, POLLIN, 0};
    // A zero timeout makes this a check without waiting. If recv then finds nothing to read
    // (EAGAIN), the connection counts as quiet and the request goes ahead.
    if (poll(&quiet, 1, 0) > 0) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        *why = "unsolicited bytes after the previous answer";
        return Outcome::kMalformed;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        *why = n == 0 ? "closed between requests" : "reset between requests";
        return Outcome::kConnectionError;
      }
    }
    size_t sent = 0;
    for (;;) {
      // Rounded up because poll takes whole milliseconds: with 0.4 ms left it waits 1 ms, where
      // rounding down would give 0 and report a timeout early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        *why = "no answer in time";
        return Outcome::kConnectionError;
      }
      // POLLOUT is asked for only while bytes remain to be sent. An idle socket is nearly always
      // writable, so asking for it afterwards would make poll return at once and the loop spin.
      const bool sending = sent < request.size();
      pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      const int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        *why = "poll: " + core::ErrnoText(errno);
        return Outcome::kConnectionError;
      }
      // Hang-ups and errors also go through recv, which delivers any bytes still queued before it
      // reports the end or the error.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          parser_.Feed(std::string_view(buf, static_cast<size_t>(n)));
          // One recv may bring several answers, such as a 100 followed by a 200, so parsing
          // repeats until a final status appears or more bytes are needed.
          for (;;) {
            const AnswerParser::Result r = parser_.Next(answer, why);
            if (r == AnswerParser::Result::kMalformed) return Outcome::kMalformed;
            if (r == AnswerParser::Result::kNeedMore) break;
            if (answer->status >= 200) return Outcome::kAnswer;
          }
        } else if (n == 0) {
          *why = "closed before the answer";
          return Outcome::kConnectionError;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          *why =
              errno == ECONNRESET ? "reset before the answer" : "recv: " + core::ErrnoText(errno);
          return Outcome::kConnectionError;
        }
      }
      if (sending && (p.revents & POLLOUT)) {
        // At most 256 KiB goes out per turn, so a large request returns to poll and to reading
        // between pieces.
        const size_t piece = std::min<size_t>(request.size() - sent, 256 << 10);
        const ssize_t n = send(fd_, request.data() + sent, piece, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (errno == EPIPE || errno == ECONNRESET) {
          // The peer stopped reading: its answer, if it sent one, is still to be read.
          sent = request.size();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          *why = "send: " + core::ErrnoText(errno);
          return Outcome::kConnectionError;
        }
      }
    }
  }

 private:
  const int port_;
  int fd_ = -1;
  AnswerParser parser_;
};

}  // namespace

uint64_t LoadTally::Sent() const {
  uint64_t n = 0;
  for (const KindTally& k : kinds) n += k.sent;
  return n;
}

// Malformed answers have no status and are left out here, so once a worker is done, sent equals
// answered plus malformed plus connection errors.
uint64_t LoadTally::Answered() const {
  uint64_t n = 0;
  for (const KindTally& k : kinds) {
    for (const auto& [status, count] : k.statuses) n += count;
  }
  return n;
}

uint64_t LoadTally::Unexpected() const {
  uint64_t n = 0;
  for (const auto& [what, count] : unexpected) n += count;
  return n;
}

uint64_t LoadTally::ConnectionErrors() const {
  uint64_t n = 0;
  for (const auto& [what, count] : connection_errors) n += count;
  return n;
}

void LoadTally::Merge(const LoadTally& other) {
  if (kinds.size() < other.kinds.size()) kinds.resize(other.kinds.size());
  for (size_t i = 0; i < other.kinds.size(); ++i) {
    const KindTally& o = other.kinds[i];
    kinds[i].sent += o.sent;
    kinds[i].unexpected += o.unexpected;
    kinds[i].connection_errors += o.connection_errors;
    for (const auto& [status, count] : o.statuses) kinds[i].statuses[status] += count;
  }
  for (const auto& [what, count] : other.unexpected) unexpected[what] += count;
  for (const auto& [what, count] : other.connection_errors) connection_errors[what] += count;
  connections += other.connections;
  late += other.late;
  for (const std::string& s : other.samples) {
    if (samples.size() < kMaxSamples) samples.push_back(s);
  }
  // The workers run side by side, so the longest time counts, not the sum.
  elapsed = std::max(elapsed, other.elapsed);
}

LoadRun::LoadRun(LoadOptions options) : options_(options), start_(Clock::now()) {
  for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this, i] { Worker(i); });
}

LoadRun::~LoadRun() {
  // Must come before Wait, which would otherwise block until the full duration had passed.
  Stop();
  (void)Wait();
}

LoadTally LoadRun::Wait() {
  if (!joined_) {
    for (std::thread& t : threads_) t.join();
    joined_ = true;
  }
  core::MutexLock lock(mu_);
  return total_;
}

void LoadRun::Worker(int index) {
  LoadTally tally;
  tally.kinds.resize(SoakKinds().size());
  RequestMaker maker(options_.seed * 1000003 + static_cast<uint64_t>(index));
  Connection conn(options_.port);
  const auto end = start_ + options_.duration;
  // Each thread's share of the rate: 4 threads at 300 requests per second give one request every
  // 13.3 ms per thread. First slots are staggered by index, here 3.3 ms apart, so the threads
  // don't send in bursts.
  const std::chrono::duration<double> period(options_.threads / options_.rate);
  auto next =
      start_ + std::chrono::duration_cast<Clock::duration>(period * index / options_.threads);
  auto problem = [&](std::map<std::string, uint64_t>& by, const std::string& what,
                     const std::string& kind, const std::string& detail) {
    ++by[what];
    errors_.fetch_add(1);
    if (tally.samples.size() < kMaxSamples) {
      tally.samples.push_back(kind + ": " + what + (detail.empty() ? "" : ": " + detail));
    }
  };

  while (!stop_.load()) {
    auto now = Clock::now();
    if (next > now) {
      // Capped at end so that a long period can't hold the thread past the load's duration.
      std::this_thread::sleep_until(std::min(next, end));
      now = Clock::now();
    } else if (now - next > std::chrono::seconds(1)) {
      // The missed slots are dropped, not caught up: 2 s behind at a 13.3 ms period skips about
      // 150 requests. A smaller delay keeps its schedule and is made up by sending without
      // sleeping.
      ++tally.late;
      next = now;
    }
    if (now >= end) break;
    next += std::chrono::duration_cast<Clock::duration>(period);

    const SoakRequest req = maker.Next(grib::RunToFetch(core::SystemClock()));
    const SoakKind& kind = SoakKinds()[req.kind];
    KindTally& kt = tally.kinds[req.kind];
    ++kt.sent;
    requests_.fetch_add(1);
    std::string why;
    if (!conn.open()) {
      ++tally.connections;
      if (!conn.Dial(&why)) {
        ++kt.connection_errors;
        problem(tally.connection_errors, "dial failed", std::string(kind.name), why);
        // A service that refuses connections would otherwise be dialled in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    SoakAnswer answer;
    const Outcome outcome =
        conn.Exchange(req.bytes, Clock::now() + options_.answer_timeout, &answer, &why);
    if (outcome == Outcome::kConnectionError) {
      ++kt.connection_errors;
      problem(tally.connection_errors, why, std::string(kind.name), "");
      conn.Close();
      continue;
    }
    if (outcome == Outcome::kMalformed) {
      ++kt.unexpected;
      // The parser's reason goes into the sample, not the map key, so all malformed answers share
      // one count.
      problem(tally.unexpected, "malformed answer", std::string(kind.name), why);
      conn.Close();
      continue;
    }
    // Counted before the check, so an answer with a wrong status or body appears both here and
    // under unexpected.
    ++kt.statuses[answer.status];
    if (auto fault = CheckAnswer(kind, answer, options_.predictions)) {
      ++kt.unexpected;
      problem(tally.unexpected, fault->what, std::string(kind.name), fault->detail);
    }
    if (answer.close) conn.Close();
  }
  tally.elapsed = std::min(Clock::now(), end) - start_;
  core::MutexLock lock(mu_);
  total_.Merge(tally);
}

}  // namespace velmora::support
