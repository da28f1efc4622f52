#include "tests/support/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "pkg/core/system.h"

namespace velmora::support {
namespace {

RedisServer::Reply Flatten(const redisReply* r) {
  RedisServer::Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = "string";
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = "status";
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = "error";
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = "integer";
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = "array";
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Flatten(r->element[i]));
      break;
    default:
      out.type = "nil";
      break;
  }
  return out;
}

RedisServer::Reply Run(const std::string& host, int port, const std::string& password, int db,
                       const std::vector<std::string>& args) {
  RedisServer::Reply out;
  const timeval limit{5, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, limit);
  if (c == nullptr || c->err != 0) {
    out.type = "io-error";
    out.str = c != nullptr ? c->errstr : "cannot allocate a redis context";
    if (c != nullptr) redisFree(c);
    return out;
  }
  redisSetTimeout(c, limit);
  auto command = [c](const std::vector<std::string>& argv) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const std::string& a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    RedisServer::Reply reply;
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(ptrs.size()), ptrs.data(), lens.data()));
    if (raw == nullptr) {
      reply.type = "io-error";
      reply.str = c->errstr;
      return reply;
    }
    reply = Flatten(raw);
    freeReplyObject(raw);
    return reply;
  };
  if (!password.empty()) {
    out = command({"AUTH", password});
    if (out.type != "status") {
      redisFree(c);
      return out;
    }
  }
  if (db != 0) {
    out = command({"SELECT", std::to_string(db)});
    if (out.type != "status") {
      redisFree(c);
      return out;
    }
  }
  out = command(args);
  redisFree(c);
  return out;
}

pid_t Launch(int port, const std::string& password) {
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {
      "redis-server", "--port", port_text, "--bind", "127.0.0.1",   "--save", "",
      "--appendonly", "no",     "--dir",   "/tmp",   "--daemonize", "no"};
  if (!password.empty()) {
    args.push_back("--requirepass");
    args.push_back(password);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp("redis-server", argv.data());
  _exit(127);
}

// The port a listener bound on 127.0.0.1:port right now (0: any port), or 0 when none could.
int BindLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int FreeLoopbackPort() {
  // The kernel's own choice (bind to port 0) comes from the ephemeral range, the same range every
  // outgoing connection of every test running in parallel takes its local port from: between our
  // probe and the child's bind, a client socket elsewhere may take the port. Ports below that
  // range are handed out only by explicit binds, and a lock file per port, held until this
  // process ends, keeps two test processes from choosing the same one.
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0) low = lo;
    std::fclose(f);
  }
  const int first = 10000;
  if (low - first < 1000) return BindLoopback(0);

  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/velmora-test-ports-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);

  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(first, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    const std::string path = dir + "/" + std::to_string(port);
    const int lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) break;
    // Kept open on success: the claim lasts as long as this process.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0 || BindLoopback(port) != port) {
      close(lock_fd);
      continue;
    }
    return port;
  }
  return BindLoopback(0);
}

std::unique_ptr<RedisServer> RedisServer::Start(Options options) {
  // Another test may take the port between our probe and the server's bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) continue;
    const pid_t pid = Launch(port, options.password);
    if (pid < 0) {
      std::fprintf(stderr, "RedisServer: fork: %s\n", core::ErrnoText(errno).c_str());
      return nullptr;
    }
    std::unique_ptr<RedisServer> server(new RedisServer(pid, port, options.password));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = -1;  // exited, most likely because the port was taken
        break;
      }
      Reply pong = server->Command({"PING"});
      if (pong.type == "status" && pong.str == "PONG") return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::fprintf(stderr, "RedisServer: could not start redis-server\n");
  return nullptr;
}

RedisServer::~RedisServer() { Kill(); }

RedisServer::Reply RedisServer::Command(const std::vector<std::string>& args, int db) const {
  return Run(host_, port_, password_, db, args);
}

void RedisServer::Pause() {
  if (pid_ > 0 && !paused_ && kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void RedisServer::Resume() {
  if (pid_ > 0 && paused_ && kill(pid_, SIGCONT) == 0) paused_ = false;
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  paused_ = false;
}

}  // namespace velmora::support
