#pragma once
// The environment that keeps a velmora-api started by a test on this machine: the given private
// Redis (or an address where nothing listens), the REST port chosen by the test, and a dataset
// address where nothing listens, so that no update ever reaches the network.

#include <string>
#include <vector>

#include "tests/support/redis_server.h"

namespace velmora::support {

// "NAME=VALUE" entries for ProcessOptions::env. redis may be null.
std::vector<std::string> IsolatedApiEnv(const RedisServer* redis, int rest_port);

}  // namespace velmora::support
