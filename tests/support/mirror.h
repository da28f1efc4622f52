#pragma once
// Mirror: a real HTTP/1.1 server on a free loopback port that serves forecast files in the
// NOMADS directory layout, for tests of the download path.
//
// GET /pub/data/nccf/com/gfs/prod/gfs.YYYYMMDD/HH/atmos/<name> answers with the bytes of
// <dir>/<name>, whatever the cycle: every date and hour map to the same files by name, so a test
// that runs across a cycle boundary still finds them. Each GRIB2 message at the start of a file is
// served with its reference time (section 1) set to the cycle asked for, as the real server's
// files carry theirs; bytes that are not GRIB2 messages are served as they are. A name whose
// "tHHz" does not match the hour directory, a missing file or any other path gets 404 Not Found.
// Connections are kept alive.
//
// "<name>.idx" is the file's inventory in the NOMADS form (one line per field, the fields of a
// multi-field message numbered n.1, n.2, ...), made from the GRIB2 messages of <dir>/<name> with
// the cycle asked for; a file <dir>/<name>.idx of its own is served instead when there is one.
// Range requests (RFC 9110) are honoured: one range gets a 206 with Content-Range, several get
// one 206 multipart/byteranges answer, unsatisfiable ones a 416; SetRanges makes the server
// answer only single ranges (several get the whole file, as nginx does with max_ranges 1) or
// ignore ranges altogether.
//
// Faults are injected per file name (so they hold for every cycle): a status of choice, a body
// cut short, a slow body, a redirect chain before the answer, or a connection dropped without an
// answer. Every request is logged.
//
// The server runs on its own threads from Start until the destructor, which stops it and joins
// them. All member functions are safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"

namespace velmora::support {

struct MirrorFault {
  // Non-zero: answer with this status instead of the file, with Reason as the phrase (the
  // standard one when empty) and a short text body.
  int Status = 0;
  std::string Reason;
  // Zero or more: announce the full length but send only this many body bytes, then close.
  int64_t TruncateAt = -1;
  // Non-zero: send the body in chunks of SlowChunk bytes with this pause before each one.
  std::chrono::milliseconds SlowDelay{0};
  size_t SlowChunk = 512;
  // Answer with this many 302 redirects in a row before the real answer.
  int Redirects = 0;
  // Read the request and close the connection without any answer.
  bool Drop = false;

  static MirrorFault WithStatus(int status, std::string reason = "") {
    MirrorFault f;
    f.Status = status;
    f.Reason = std::move(reason);
    return f;
  }
  static MirrorFault Truncated(int64_t at) {
    MirrorFault f;
    f.TruncateAt = at;
    return f;
  }
  static MirrorFault Slow(std::chrono::milliseconds delay, size_t chunk) {
    MirrorFault f;
    f.SlowDelay = delay;
    f.SlowChunk = chunk;
    return f;
  }
  static MirrorFault Redirected(int hops) {
    MirrorFault f;
    f.Redirects = hops;
    return f;
  }
  static MirrorFault Dropped() {
    MirrorFault f;
    f.Drop = true;
    return f;
  }
};

// What the server does with a Range header.
enum class MirrorRanges {
  kHonour,              // 206 for one range, 206 multipart/byteranges for several
  kOneRangePerRequest,  // 206 for one range, 200 with the whole file for several
  kIgnore,              // 200 with the whole file
};

class Mirror {
 public:
  // Listens on 127.0.0.1 at a free port, or at port when it is not 0 (to bring a server back
  // where its clients still look for it), and starts serving dir. Returns nullptr (after writing
  // the reason to standard error) when no socket can be had.
  static std::unique_ptr<Mirror> Start(std::string dir, uint16_t port = 0);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/": the server root, as an operator would configure it.
  std::string RootURL() const;
  // RootURL() followed by "pub/data/nccf/com/gfs/prod": the download base.
  std::string BaseURL() const;

  // Applies fault to every request for the file called name; replaces an earlier one.
  void SetFault(const std::string& name, MirrorFault fault);
  void ClearFaults();
  // From now on every answer waits until n requests are being answered at once (or 10 s have
  // passed), so that a test can see how many requests a client keeps in flight. 0 turns it off.
  void SetGate(int n);
  // How Range headers are answered (kHonour at start).
  void SetRanges(MirrorRanges mode);
  // Whether inventories are made from the files (at start) or every ".idx" gets 404.
  void SetInventories(bool served);

  // Request targets (path and query) in order of arrival, redirect hops included.
  std::vector<std::string> Requests() const;
  // The Range header of each request, in the same order ("" for none).
  std::vector<std::string> RangeHeaders() const;
  size_t RequestCount() const;
  // Bytes written to clients (heads and bodies) since the start or the last ResetLog.
  int64_t BytesSent() const;
  // Connections accepted so far.
  size_t ConnectionCount() const;
  // The largest number of requests that were being answered at the same time.
  int PeakInFlight() const;
  void ResetLog();

 private:
  explicit Mirror(std::string dir) : dir_(std::move(dir)) {}
  bool Listen();
  void AcceptLoop();
  void Serve(int fd);
  // Answers one request; false when the connection must be closed afterwards.
  bool Answer(int fd, const std::string& method, const std::string& target,
              const std::string& range, bool keep_alive);
  bool SendAll(int fd, const char* data, size_t size);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  const std::string dir_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable core::Mutex mu_;
  core::CondVar stop_cv_;  // stopping, a request arrived, or the gate opened
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, MirrorFault> faults_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::vector<std::string> ranges_ GUARDED_BY(mu_);
  MirrorRanges range_mode_ GUARDED_BY(mu_) = MirrorRanges::kHonour;
  bool inventories_ GUARDED_BY(mu_) = true;
  int64_t bytes_sent_ GUARDED_BY(mu_) = 0;
  uint64_t boundaries_ GUARDED_BY(mu_) = 0;
  int in_flight_ GUARDED_BY(mu_) = 0;
  int peak_in_flight_ GUARDED_BY(mu_) = 0;
  size_t connections_ GUARDED_BY(mu_) = 0;
  int gate_ GUARDED_BY(mu_) = 0;
  bool gate_open_ GUARDED_BY(mu_) = false;
  std::vector<int> conn_fds_ GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_ GUARDED_BY(mu_);
};

}  // namespace velmora::support
