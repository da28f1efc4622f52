#pragma once
// Connection settings of the Redis adapter; filled from ORVO_VELMORA_REDIS_* by the service's
// configuration loader.

#include <cstdint>
#include <string>

namespace velmora::redis {

struct Config {
  std::string Host;      // REDIS_HOST, default "localhost"
  int64_t Port = 0;      // REDIS_PORT, default "6379"
  std::string Password;  // REDIS_PASSWORD, default empty: no password. Never logged.
  int64_t DB = 0;        // REDIS_DB, default "0"
};

}  // namespace velmora::redis
