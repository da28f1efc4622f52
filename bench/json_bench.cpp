// Costs of the API's JSON codec on the request path: decoding a typical prediction body and
// encoding an error body. Allocations are counted by replacing the global operator new, and
// reported per operation next to the time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pkg/rest/json_reader.h"
#include "pkg/rest/json_writer.h"
#include "pkg/rest/query.h"
#include "pkg/rest/schema.h"

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};

}  // namespace

// The replacements are kept out of line: once inlined into a caller, g++ 12 pairs a visible
// malloc with the sized delete and warns of a mismatch that cannot happen (the replaced new
// and delete are the only pair in the program).
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::bench {
namespace {

using namespace rest;

// Eight fields, the shape the web front end sends, about 250 bytes.
constexpr std::string_view kBody =
    R"({"launch_latitude": 52.2135, "launch_longitude": -0.0964, )"
    R"("launch_datetime": "2024-05-01T12:00:00+01:00", "launch_altitude": 120.5, )"
    R"("profile": "standard_profile", "ascent_rate": 5.25, "burst_altitude": 30000, )"
    R"("descent_rate": 6.75})";

// Reports allocations per iteration measured across the timed loop.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state)
      : state_(state), allocs_(g_allocs.load()), bytes_(g_bytes.load()) {}
  ~AllocCounter() {
    const auto n = static_cast<double>(state_.iterations());
    state_.counters["allocs/op"] = static_cast<double>(g_allocs.load() - allocs_) / n;
    state_.counters["bytes/op"] = static_cast<double>(g_bytes.load() - bytes_) / n;
  }

 private:
  benchmark::State& state_;
  uint64_t allocs_, bytes_;
};

void BM_DecodePredictionBody(benchmark::State& state) {
  state.SetLabel(std::to_string(kBody.size()) + " bytes");
  {
    AllocCounter count(state);
    for (auto _ : state) {
      // As the HTTP layer does: decode, check what follows, validate.
      OptPredictionParameters body;
      JsonReader r(kBody);
      core::Error err = body.Decode(r);
      if (!err && !r.AtEnd()) err = core::New("unexpected trailing data");
      if (!err) err = body.Value.Validate();
      if (err) state.SkipWithError(err.Text().c_str());
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_DecodePredictionBody);

void BM_DecodePredictionBodyError(benchmark::State& state) {
  // A wrong value type: the cost of building the wrapped error text.
  const std::string bad = std::string(kBody.substr(0, kBody.size() - 1)) + R"(, "format": 1})";
  AllocCounter count(state);
  for (auto _ : state) {
    PredictionParameters p;
    core::Error err = p.UnmarshalJSON(bad);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_DecodePredictionBodyError);

void BM_DecodeURI(benchmark::State& state) {
  const std::vector<QueryPairsFieldSource::Pair> pairs = {
      {"launch_latitude", "52.2135"},
      {"launch_longitude", "-0.0964"},
      {"launch_datetime", "2024-05-01T12:00:00+01:00"},
      {"launch_altitude", "120.5"},
      {"profile", "standard_profile"},
      {"ascent_rate", "5.25"},
      {"burst_altitude", "30000"},
      {"descent_rate", "6.75"}};
  QueryPairsFieldSource source(pairs);
  AllocCounter count(state);
  for (auto _ : state) {
    PredictionParameters p;
    core::Error err = p.DecodeURI(source);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeURI);

void BM_EncodeError(benchmark::State& state) {
  const Error e{"not implemented", OptString("please wait")};
  AllocCounter count(state);
  for (auto _ : state) {
    std::string out = e.MarshalJSON();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeError);

void BM_EncodeErrorReusedWriter(benchmark::State& state) {
  const Error e{"not implemented", OptString("please wait")};
  JsonWriter w;
  AllocCounter count(state);
  for (auto _ : state) {
    w.Reset();
    e.Encode(w);
    benchmark::DoNotOptimize(w.Buffer().data());
  }
}
BENCHMARK(BM_EncodeErrorReusedWriter);

void BM_EncodePredictionParameters(benchmark::State& state) {
  PredictionParameters p;
  if (core::Error err = p.UnmarshalJSON(kBody)) state.SkipWithError(err.Text().c_str());
  AllocCounter count(state);
  for (auto _ : state) {
    std::string out = p.MarshalJSON();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodePredictionParameters);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
