#include "pkg/logger/stacktrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velmora::logger {
namespace {

using namespace std::chrono_literals;

// A frame that no earlier stack trace of the process has held, so its trace must be symbolized.
[[gnu::noinline]] std::string FreshTraceInForkedChild() {
  std::string out;
  AppendStacktrace(out, nullptr);
  asm volatile("");  // keeps the call from becoming a tail call, which would drop this frame
  return out;
}

// The child's status, or -1 when it did not end within the time (it is then killed).
int WaitForChild(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StacktraceTest, ChildForkedWhileAnotherThreadSymbolizesCanSymbolize) {
  std::atomic<bool> holding{false};
  std::thread holder([&holding] {
    Symbolizing([&holding] {
      holding = true;
      std::this_thread::sleep_for(100ms);
    });
  });
  while (!holding) std::this_thread::yield();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string trace = FreshTraceInForkedChild();
    // The system call itself: a sanitizer's exit checks would count the holder thread, which the
    // child has in its books but not in fact, as never joined.
    syscall(SYS_exit_group, trace.find("FreshTraceInForkedChild") != std::string::npos ? 0 : 3);
  }
  holder.join();
  EXPECT_EQ(WaitForChild(pid, 20s), 0) << "the child could not symbolize (-1: it hung)";
}

}  // namespace
}  // namespace velmora::logger
