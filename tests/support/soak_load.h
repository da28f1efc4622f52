#pragma once
// LoadRun: the soak's steady load on a service, over real sockets. A few threads each keep one
// keep-alive connection (dialled again whenever a refusal ends it) and send requests drawn from
// SoakKinds at a fixed share of the total rate, each waiting for its answer before the next: a
// thread that falls behind its schedule sends at once, and never more than a second's backlog.
//
// Every answer is checked against the kind sent: its status, whether it ends the connection
// (refusals must, API answers must not), its framing (AnswerParser) and its body (JSON that
// parses where the type says JSON, a flight with points in a 200). Anything else is an
// unexpected answer. A request that gets no answer (the dial fails, the connection is reset or
// closed first, or 30 s pass) is a connection error. Both are errors of the soak; the first few
// are described in samples.
//
// Thread safety: Start, Stop, the live counters and Wait may be called from any one thread while
// the load runs; Wait joins the threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"

namespace velmora::support {

struct LoadOptions {
  int port = 0;       // on 127.0.0.1
  double rate = 300;  // requests per second, all threads together
  int threads = 4;
  bool predictions = true;  // which statuses the kinds are owed
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds answer_timeout{30000};
  uint64_t seed = 1;
};

struct KindTally {
  uint64_t sent = 0;
  std::map<int, uint64_t> statuses;  // answers by status
  uint64_t unexpected = 0;           // answers that are not what the kind is owed
  uint64_t connection_errors = 0;    // requests without an answer
};

struct LoadTally {
  std::vector<KindTally> kinds;                       // by index into SoakKinds()
  std::map<std::string, uint64_t> unexpected;         // by what was wrong
  std::map<std::string, uint64_t> connection_errors;  // by what happened
  uint64_t connections = 0;                           // dialled
  uint64_t late = 0;                 // requests sent more than a second after their slot
  std::vector<std::string> samples;  // the first problems, one line each
  std::chrono::duration<double> elapsed{0};

  uint64_t Sent() const;
  uint64_t Answered() const;
  uint64_t Unexpected() const;
  uint64_t ConnectionErrors() const;
  // Adds other's counts; samples up to a limit.
  void Merge(const LoadTally& other);
};

class LoadRun {
 public:
  // Starts the threads; the load runs for options.duration unless stopped earlier.
  explicit LoadRun(LoadOptions options);
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;
  // Stops and joins the threads if Wait has not.
  ~LoadRun();

  // Ends the load early (the service died, say): each thread stops after its current request.
  void Stop() { stop_.store(true); }

  // Live figures, for progress lines.
  uint64_t Requests() const { return requests_.load(); }
  uint64_t Errors() const { return errors_.load(); }

  // Waits for the end of the load and returns the threads' tallies together.
  LoadTally Wait();

 private:
  void Worker(int index);

  const LoadOptions options_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> errors_{0};
  core::Mutex mu_;
  LoadTally total_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

}  // namespace velmora::support
