#pragma once
// The REST transport's configuration record (prefix ORVO_VELMORA_REST_) and its loader.

#include <cstdint>
#include <string>

#include "pkg/core/result.h"

namespace velmora::transport {

struct Config {
  std::string Host;          // HOST, default "0.0.0.0"; accepted, not used: every interface
  int64_t Port = 0;          // PORT, default "8080"
  std::string ReadTimeout;   // READ_TIMEOUT, default "30s"; plain text, not used
  std::string WriteTimeout;  // WRITE_TIMEOUT, default "30s"; plain text, not used
  std::string IdleTimeout;   // IDLE_TIMEOUT, default "60s"; plain text, not used
};

// On failure: an ErrorCode with the message "failed to parse REST configuration".
core::Result<Config> loadRestConfig();

}  // namespace velmora::transport
