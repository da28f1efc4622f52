#include "internal/transport/rest/handler/handler.h"

#include <gtest/gtest.h>

#include "internal/pkg/errcodes/errcodes.h"

namespace velmora::handler {
namespace {

class NoService final : public Service {
 public:
  core::Result<std::pair<double, double>> ExtractWind(const core::Context&, double, double, double,
                                                      core::TimePoint) const override {
    ADD_FAILURE() << "the handler calls no service operation";
    return core::New("unused");
  }
  core::Error UpdateWeatherData(const core::Context&) const override {
    ADD_FAILURE() << "the handler calls no service operation";
    return {};
  }
};

TEST(Handler, PerformPredictionAnswersNotImplemented) {
  NoService svc;
  Handler h(svc);
  rest::PerformPredictionParams params;
  params.Parameters.SetTo(rest::PredictionParameters{});
  auto res = h.PerformPrediction({}, rest::OptPredictionParameters(), params);
  ASSERT_FALSE(res.ok());
  const errcodes::ErrorCode* code = errcodes::AsErrorCode(res.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->StatusCode, 501);
  EXPECT_EQ(code->Message, "not implemented");
  EXPECT_EQ(code->Details, "please wait");
}

TEST(Handler, NewErrorMapsRecordsAndEverythingElse) {
  NoService svc;
  Handler h(svc);
  struct Case {
    std::string name;
    core::Error err;
    int64_t status;
    std::string message;
    rest::OptString details;
  };
  const Case cases[] = {
      {"record with details", errcodes::New(501, "not implemented", {"please", "wait"}), 501,
       "not implemented", rest::OptString("please wait")},
      {"record without details", errcodes::New(404, "gone"), 404, "gone", rest::OptString()},
      {"record wrapped in another error", core::Wrap(errcodes::New(418, "teapot"), "outer"), 500,
       "undefined internal error", rest::OptString("outer: teapot")},
      {"plain error", core::New("disk"), 500, "undefined internal error", rest::OptString("disk")},
      {"error with empty text", core::New(""), 500, "undefined internal error",
       rest::OptString("")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rest::ErrorStatusCode got = h.NewError({}, tc.err);
    EXPECT_EQ(got.StatusCode, tc.status);
    EXPECT_EQ(got.Response.Message, tc.message);
    EXPECT_EQ(got.Response.Details, tc.details);
  }
}

}  // namespace
}  // namespace velmora::handler
