#pragma once
// The environment that keeps a velmora-api started by a test on this machine: the given private
// Redis (or an address where nothing listens), the REST port chosen by the test, and a dataset
// address where nothing listens, so that no update ever reaches the network.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace velmora::support {

// "NAME=VALUE" entries for ProcessOptions::env. redis may be null.
std::vector<std::string> IsolatedApiEnv(const RedisServer* redis, int rest_port);

// Starts the built velmora-api with env on top of the test's environment. On failure the test
// fails (a GoogleTest non-fatal failure with the reason) and the result is null.
std::unique_ptr<Process> StartApi(std::vector<std::string> env);

// Waits until p has logged the transport's "started" and its port accepts connections: true once
// it serves, false when it did not within about 30 seconds.
bool WaitUntilServing(Process& p, int port);

}  // namespace velmora::support
