#include "internal/pkg/log/log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "pkg/core/context.h"
#include "pkg/logger/logger.h"

namespace velmora::log {
namespace {

class LogTest : public testing::Test {
 protected:
  LogTest() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    logger::Options options;
    options.fd = fd_;
    options.sampling = false;
    logger_ = *logger::Logger::New(options);
  }
  ~LogTest() override { close(fd_); }

  std::string Written() const {
    char buf[4096];
    const ssize_t n = pread(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }

  int fd_;
  logger::Logger logger_ = logger::Logger::Nop();
};

TEST_F(LogTest, StoredLoggerIsFoundThroughDerivedContexts) {
  logger::Logger request = logger_.With({logger::String("operationId", "PerformPrediction")});
  core::Context ctx = ToCtx(core::Background(), request);
  auto [derived, cancel] = core::WithCancel(ctx);

  std::optional<logger::Logger> found = FromCtx(derived);
  ASSERT_TRUE(found.has_value());
  found->Info("done request");
  cancel();
  EXPECT_NE(Written().find(R"("msg":"done request","operationId":"PerformPrediction"})"),
            std::string::npos)
      << Written();
}

TEST_F(LogTest, AbsentWithoutToCtxAndInnermostWins) {
  EXPECT_FALSE(FromCtx(core::Background()).has_value());

  core::Context outer = ToCtx(core::Background(), logger_.With({logger::Int("depth", 1)}));
  core::Context inner = ToCtx(outer, logger_.With({logger::Int("depth", 2)}));
  FromCtx(inner)->Info("m");
  FromCtx(outer)->Info("m");
  EXPECT_EQ(Written().find(R"("depth":2})"), Written().find("\"depth\":"));
  EXPECT_NE(Written().find(R"("depth":1})"), std::string::npos);
}

}  // namespace
}  // namespace velmora::log
