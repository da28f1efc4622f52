#pragma once
// The requests of the soak: a table of kinds, each with its share of the load and the answer the
// service owes it, and a maker that draws requests from it with parameters that vary from one
// request to the next (so that the prediction cache cannot stand in for the engine).
//
// The kinds cover what a public service meets: valid predictions of every profile (as a JSON
// body, a chunked body or a query string, and a few repeated ones that the cache may answer),
// parameters that decode but cannot be used, parameters that do not decode, other media types,
// methods and paths, and requests that the HTTP layer refuses before the API sees them (broken
// framing, bad Host values, over-limit heads and bodies), which end their connection.
//
// Launch times are placed 7 to 27 hours after the cycle due at the time of the request, and
// flights last at most 6 hours, so that a valid request stays valid whether the service still
// holds the previous cycle or already the next one when a cycle boundary passes during a run.
//
// A RequestMaker is used by one thread; SoakKinds is immutable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "tests/support/soak_answer.h"

namespace velmora::support {

class Draw;

struct SoakKind {
  std::string_view name;
  int weight;      // share of the load, against the sum of all weights
  int status_on;   // the answer's status with predictions enabled
  int status_off;  // and with them disabled
  bool closes;     // refused by the HTTP layer: "Connection: close", then the connection ends
  std::string (*build)(Draw& draw, core::TimePoint cycle);  // the request's bytes
};

// Every kind, in the order of the soak's report.
std::span<const SoakKind> SoakKinds();

// The status kind owes, with or without predictions.
inline int ExpectedStatus(const SoakKind& kind, bool predictions) {
  return predictions ? kind.status_on : kind.status_off;
}

// What is wrong with an answer to a request of a kind.
struct AnswerFault {
  std::string what;    // the category: "status", "body", ...
  std::string detail;  // what was found, with an excerpt of the body
};

// The fault of answer as the answer to a request of kind, or nullopt when it is what the kind is
// owed: the status; "Connection: close" on a refusal and never on an API answer; a JSON body
// that parses (a 200 with prediction stages, metadata and the request as used; an error with its
// message) or a plain-text refusal.
std::optional<AnswerFault> CheckAnswer(const SoakKind& kind, const SoakAnswer& answer,
                                       bool predictions);

struct SoakRequest {
  size_t kind = 0;    // index into SoakKinds()
  std::string bytes;  // what goes on the wire
};

// Random numbers for the builders: a seeded engine and a few shapes of draw.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  Draw(const Draw&) = delete;
  Draw& operator=(const Draw&) = delete;

  double Uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  // An integer in [0, n).
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return Uniform(0, 1) < p; }
  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

class RequestMaker {
 public:
  explicit RequestMaker(uint64_t seed);
  RequestMaker(const RequestMaker&) = delete;
  RequestMaker& operator=(const RequestMaker&) = delete;

  // A request of a kind drawn by weight, for the cycle the service should hold (the one due now).
  SoakRequest Next(core::TimePoint cycle);
  // A request of the given kind.
  SoakRequest Make(size_t kind, core::TimePoint cycle);

 private:
  Draw draw_;
  std::discrete_distribution<size_t> pick_;
};

}  // namespace velmora::support
