#include "internal/transport/middleware/log.h"

#include <gtest/gtest.h>

#include "internal/pkg/errcodes/errcodes.h"
#include "internal/pkg/log/log.h"
#include "tests/support/log_capture.h"

namespace velmora::middleware {
namespace {

using support::JsonValue;
using support::LogCapture;

core::Result<rest::MiddlewareResponse> Call(const rest::Middleware& m,
                                            std::function<core::Error(const core::Context&)> step) {
  rest::MiddlewareRequest req;
  req.OperationName = "PerformPrediction";
  req.OperationID = "performPrediction";
  auto next = [&](rest::MiddlewareRequest r) -> core::Result<rest::MiddlewareResponse> {
    if (core::Error err = step(r.Context)) return err;
    return rest::MiddlewareResponse{rest::PredictionResult{}};
  };
  return m(std::move(req), next);
}

TEST(Logging, ErrorCodeOutcomeGivesThreeLinesWithTheOperationId) {
  LogCapture cap;
  const core::Error record = errcodes::New(501, "not implemented", {"please wait"});
  auto res = Call(Logging(cap.logger()), [&](const core::Context&) { return record; });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error() == record);  // returned unchanged

  auto lines = cap.Entries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].StringAt("msg"), "started request");
  EXPECT_EQ(lines[1].StringAt("msg"), "request error");
  EXPECT_EQ(lines[1].StringAt("level"), "error");
  EXPECT_EQ(lines[2].StringAt("msg"), "done request");
  for (const JsonValue& l : lines) EXPECT_EQ(l.StringAt("operationId"), "performPrediction");
  EXPECT_EQ(LogCapture::FieldKeys(lines[1]),
            (std::vector<std::string>{"operationId", "status_code", "message", "details"}));
  EXPECT_EQ(lines[1].Find("status_code")->Text(), "501");
  EXPECT_EQ(lines[1].StringAt("message"), "not implemented");
  EXPECT_EQ(lines[1].StringAt("details"), "please wait");
  ASSERT_TRUE(lines[2].Find("duration_ms"));
  EXPECT_TRUE(lines[2].Find("duration_ms")->IsNumber());
}

TEST(Logging, OtherErrorsAreInternal) {
  struct Case {
    std::string name;
    core::Error err;
    std::string error_field;
  };
  const Case cases[] = {
      {"plain", core::New("boom"), "boom"},
      {"wrapped record", core::Wrap(errcodes::New(501, "not implemented", {}), "outer"),
       "outer: not implemented"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture cap;
    auto res = Call(Logging(cap.logger()), [&](const core::Context&) { return tc.err; });
    auto lines = cap.Entries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].StringAt("msg"), "request internal error");
    EXPECT_EQ(lines[1].StringAt("error"), tc.error_field);
    EXPECT_FALSE(lines[1].Find("status_code"));
  }
}

TEST(Logging, SuccessLogsNoOutcomeAndEmptyDetailsStayInTheLine) {
  LogCapture cap;
  auto ok = Call(Logging(cap.logger()), [](const core::Context&) { return core::Error(); });
  ASSERT_TRUE(ok.ok());
  auto lines = cap.Entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].StringAt("msg"), "done request");

  LogCapture cap2;
  (void)Call(Logging(cap2.logger()),
             [](const core::Context&) { return errcodes::New(404, "missing", {}); });
  auto lines2 = cap2.Entries();
  ASSERT_EQ(lines2.size(), 3u);
  ASSERT_TRUE(lines2[1].Find("details"));
  EXPECT_EQ(lines2[1].StringAt("details"), "");
}

TEST(Logging, HandlerFindsTheRequestLoggerInItsContext) {
  LogCapture cap;
  (void)Call(Logging(cap.logger()), [](const core::Context& ctx) {
    std::optional<logger::Logger> lg = log::FromCtx(ctx);
    EXPECT_TRUE(lg);
    if (lg) lg->Info("inside");
    return core::Error();
  });
  auto lines = cap.Entries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].StringAt("msg"), "inside");
  EXPECT_EQ(lines[1].StringAt("operationId"), "performPrediction");
}

TEST(DurationMs, WholeMicrosecondsTruncated) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(DurationMs(std::chrono::microseconds(1234)), 1.234);
  EXPECT_EQ(DurationMs(nanoseconds(999)), 0.0);
  EXPECT_EQ(DurationMs(nanoseconds(1'234'999)), 1.234);
  EXPECT_EQ(DurationMs(std::chrono::seconds(2)), 2000.0);
}

}  // namespace
}  // namespace velmora::middleware
