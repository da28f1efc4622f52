/*
 * Starts velmora-api processes that talk only to addresses on this machine. IsolatedApiEnv makes
 * the base environment, StartApi launches the executable with it, and WaitUntilServing holds the
 * test back until the port answers. SuiteApi chains the three for a whole suite, with its own
 * Redis server and data directory.
 */
#include "tests/support/api_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/http_client.h"

namespace velmora::support {

std::vector<std::string> IsolatedApiEnv(const RedisServer* redis, int rest_port) {
  return {
      "ORVO_VELMORA_REDIS_HOST=" + (redis != nullptr ? redis->host() : std::string("127.0.0.1")),
      "ORVO_VELMORA_REDIS_PORT=" + std::to_string(redis != nullptr ? redis->port() : 1),
      "ORVO_VELMORA_REST_PORT=" + std::to_string(rest_port),
      "ORVO_VELMORA_GRIB_DATASET_URL=http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/",
  };
}

std::unique_ptr<Process> StartApi(std::vector<std::string> env) {
  ProcessOptions options;
  options.path = ApiExecutable();
  options.env = std::move(env);
  auto p = Process::Start(std::move(options));
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return std::move(p).value();
}

bool WaitUntilServing(Process& p, int port) {
  using namespace std::chrono_literals;
  if (!p.WaitForMessage("started", 20s)) return false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    // The log message alone does not prove that the port accepts connections, so it is dialled
    // every 20 ms for up to 10 s.
    if (RawHttpConnection::Dial(port).ok()) return true;
  }
  return false;
}

SuiteApi::SuiteApi(std::string_view data_stem, const std::vector<std::string>& extra)
    : redis_(RedisServer::Start()), data_(std::string(data_stem)), port_(FreeLoopbackPort()) {
  if (redis_ == nullptr) {
    ADD_FAILURE() << "redis-server did not start";
    // api_ stays null here, as without Redis no process is started.
    return;
  }
  std::vector<std::string> env = Env(port_);
  env.insert(env.end(), extra.begin(), extra.end());
  api_ = StartApi(std::move(env));
  if (api_ != nullptr && !WaitUntilServing(*api_, port_)) {
    ADD_FAILURE() << "the API never answered:\n" << api_->Transcript();
  }
}

std::vector<std::string> SuiteApi::Env(int port) const {
  std::vector<std::string> env = IsolatedApiEnv(redis_.get(), port);
  env.push_back("ORVO_VELMORA_GRIB_DIR=" + data_.path());
  // With the scheduler off, no update changes the data directory during the suite.
  env.push_back("ORVO_VELMORA_SCHEDULER_ENABLED=false");
  return env;
}

}  // namespace velmora::support
