#pragma once
// RedisServer: a private redis-server on a free loopback port for one test or test suite.
//
// The server keeps nothing on disk (no snapshots, no append-only file) and listens on 127.0.0.1
// only. Start returns once the server answers PING; the destructor kills it and reaps it. Pause
// and Resume stop and continue the server process (SIGSTOP / SIGCONT) to simulate a server that
// does not answer.
//
// Not copyable. Command opens a connection of its own per call.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::support {

// A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral range and claimed for
// this process alone until it ends, so that neither another test's outgoing connection nor another
// test process takes it before the child given it binds it (0 on failure).
int FreeLoopbackPort();

class RedisServer {
 public:
  struct Options {
    std::string password;  // non-empty: the server requires it (requirepass)
  };

  // One reply, flattened: type is "string", "status", "error", "integer", "array", "nil" or
  // "io-error" (the connection failed; str holds the reason).
  struct Reply {
    std::string type;
    std::string str;
    long long integer = 0;
    std::vector<Reply> elements;
  };

  // Starts the server and waits until it answers PING; nullptr (with a line on stderr) when it
  // could not be started.
  static std::unique_ptr<RedisServer> Start(Options options = {});

  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }

  // Sends one command on a new connection (AUTH and SELECT db first when needed).
  Reply Command(const std::vector<std::string>& args, int db = 0) const;

  void Pause();
  void Resume();
  // Ends the server at once (SIGKILL) and reaps it.
  void Kill();

 private:
  RedisServer(pid_t pid, int port, std::string password)
      : pid_(pid), port_(port), password_(std::move(password)) {}

  pid_t pid_;
  int port_;
  std::string password_;
  std::string host_ = "127.0.0.1";
  bool paused_ = false;
};

}  // namespace velmora::support
