// Costs of the logger from one thread and from every core the process may run on: a line that is
// written (to /dev/null, so the figure is encoding plus the write system call), an error line
// with its stack trace (symbolized frames come from the cache), and entries dropped by the level
// threshold or by sampling, which must cost no encoding.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

namespace velmora::bench {
namespace {

using namespace logger;

using namespace std::chrono_literals;

int DevNull() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

const Logger& MakeLogger(bool sampling) {
  Options options;
  options.fd = DevNull();
  options.sampling = sampling;
  core::Result<Logger> made = Logger::New(options);
  if (!made.ok()) std::abort();
  return *new Logger(*made);  // shared by the benchmark's threads; lives to the end
}

const Logger& Unsampled() {
  static const Logger& logger = MakeLogger(false);
  return logger;
}

const Logger& Sampled() {
  static const Logger& logger = MakeLogger(true);
  return logger;
}

// A request line as the request-logging middleware writes it.
void BM_WrittenLine(benchmark::State& state) {
  const Logger& log = Unsampled();
  const Logger child = log.With({String("operationId", "PerformPrediction")});
  for (auto _ : state) {
    child.Info("done request",
               {String("method", "POST"), String("path", "/api/v1/prediction"),
                Int("status_code", 501), Duration("duration", 1234567ns), Float64("lat", 52.2297)});
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WrittenErrorWithStacktrace(benchmark::State& state) {
  const Logger& log = Unsampled();
  static const core::Error err = core::New("connection refused");
  for (auto _ : state) log.Error("request error", {Err(err)});
  state.SetItemsProcessed(state.iterations());
}

void BM_DroppedByLevel(benchmark::State& state) {
  const Logger& log = Sampled();
  for (auto _ : state) {
    log.Debug("job executed successfully", {String("job", "grib"), Int("count", 7)});
  }
  state.SetItemsProcessed(state.iterations());
}

// Every 100th entry of a window is still written, so about one percent of a written line's cost
// is part of this figure.
void BM_DroppedBySampling(benchmark::State& state) {
  const Logger& log = Sampled();
  for (auto _ : state) {
    log.Info("dropped by sampling", {String("job", "grib"), Int("count", 7)});
  }
  state.SetItemsProcessed(state.iterations());
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  const int cores = UsableCores();
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } benchmarks[] = {
      {"written_line", BM_WrittenLine},
      {"written_error_with_stacktrace", BM_WrittenErrorWithStacktrace},
      {"dropped_by_level", BM_DroppedByLevel},
      {"dropped_by_sampling", BM_DroppedBySampling},
  };
  for (const auto& b : benchmarks) {
    benchmark::RegisterBenchmark(b.name, b.fn)->Threads(1)->Threads(cores)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
