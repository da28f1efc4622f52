#pragma once
// The environment that keeps a velmora-api started by a test on this machine: the given private
// Redis (or an address where nothing listens), the REST port chosen by the test, and a dataset
// address where nothing listens, so that no update ever reaches the network.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::support {

// "NAME=VALUE" entries for ProcessOptions::env. redis may be null.
std::vector<std::string> IsolatedApiEnv(const RedisServer* redis, int rest_port);

// Starts the built velmora-api with env on top of the test's environment. On failure the test
// fails (a GoogleTest non-fatal failure with the reason) and the result is null.
std::unique_ptr<Process> StartApi(std::vector<std::string> env);

// Waits until p has logged the transport's "started" and its port accepts connections: true once
// it serves, false when it did not within about 30 seconds.
bool WaitUntilServing(Process& p, int port);

// A velmora-api that serves a whole suite of tests: a private redis-server, a temporary data
// directory, the scheduler off and a free port, started by SetUpTestSuite and destroyed by
// TearDownTestSuite. Not copyable; its members are used from the test's thread.
class SuiteApi {
 public:
  // Starts the Redis server and the process with extra on top of Env, and waits until the process
  // accepts connections. On failure the test fails (non-fatally, with the reason) and redis() or
  // api() is null.
  explicit SuiteApi(std::string_view data_stem, const std::vector<std::string>& extra = {});
  SuiteApi(const SuiteApi&) = delete;
  SuiteApi& operator=(const SuiteApi&) = delete;

  // The environment of a process on this suite's Redis server and data directory, serving port.
  std::vector<std::string> Env(int port) const;

  RedisServer* redis() const { return redis_.get(); }
  Process* api() const { return api_.get(); }
  const std::string& data_dir() const { return data_.path(); }
  int port() const { return port_; }

 private:
  std::unique_ptr<RedisServer> redis_;
  TempDir data_;
  int port_;
  std::unique_ptr<Process> api_;  // last: ended before the Redis server and the directory go
};

}  // namespace velmora::support
