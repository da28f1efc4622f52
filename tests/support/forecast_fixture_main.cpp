// velmora-forecast-fixture: serves a full cycle of forecast files with real winds over HTTP in
// the NOMADS layout, for tests in other languages (the browser test) that start the real
// service against it.
//
// Writes the files into a fresh temporary directory, starts the mirror on a free loopback port
// and prints its root URL (for ORVO_VELMORA_GRIB_DATASET_URL) as one line on standard output.
// Serves until standard input reaches its end (the parent closed the pipe, or died) or SIGINT
// or SIGTERM arrives, then removes the directory. Exit status 1 when the files or the server
// cannot be set up.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "tests/support/forecast_fixture.h"
#include "tests/support/mirror.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<bool> stop_requested{false};

void OnSignal(int) { stop_requested.store(true); }

// Returns when standard input ends or a stop signal arrived.
void WaitForStop() {
  char buf[256];
  while (!stop_requested.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready < 0) continue;  // EINTR: look at the flag again
    if (ready == 0) continue;
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
  }
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  velmora::support::TempDir dir("velmora-forecast");
  if (dir.path().empty()) {
    std::cerr << "velmora-forecast-fixture: cannot create a temporary directory\n";
    return 1;
  }
  if (velmora::core::Error err = velmora::support::WriteForecastFixture(dir.path())) {
    std::cerr << "velmora-forecast-fixture: " << err.Text() << "\n";
    return 1;
  }
  auto mirror = velmora::support::Mirror::Start(dir.path());
  if (mirror == nullptr) return 1;
  std::cout << mirror->RootURL() << std::endl;
  WaitForStop();
  return 0;
}
