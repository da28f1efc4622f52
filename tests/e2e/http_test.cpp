// The HTTP API of the real velmora-api process, through real sockets: routing, decoding, the
// answers' bytes, the request log lines, connection handling and a port already in use.
//
// One process serves the whole suite (a private redis-server, no scheduler, a temporary data
// directory, a free port); requests are written as raw bytes so that nothing tidies them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_env.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace velmora::e2e {
namespace {

using namespace support;

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::string_view kNotImplemented =
    "{\"message\":\"not implemented\",\"details\":\"please wait\"}";
constexpr std::string_view kTypicalBody =
    "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,\"launch_datetime\":\"2025-06-22T12:00:"
    "00Z\","
    "\"launch_altitude\":0,\"profile\":\"standard_profile\",\"ascent_rate\":5,\"burst_altitude\":"
    "30000,\"descent_rate\":5}";

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new SuiteApi("velmora-http", {"ORVO_VELMORA_REST_HOST=127.0.0.1"});
    api_ = suite_->api();
    port_ = suite_->port();
  }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override {
    ASSERT_NE(suite_->redis(), nullptr) << "redis-server did not start";
    ASSERT_NE(api_, nullptr);
  }

  // Another process on the suite's Redis server and data directory.
  static std::unique_ptr<Process> StartApi(int port) {
    return support::StartApi(suite_->Env(port));
  }

  static HttpResponse Send(std::string_view request) {
    auto res = RoundTrip(port_, request);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    return res.ok() ? *res : HttpResponse{};
  }

  static std::string Post(std::string_view target, const std::vector<std::string>& fields = {},
                          std::string_view body = {}) {
    return BuildRequest("POST", target, fields, body);
  }

  static size_t Count(std::string_view msg) { return api_->LinesWithMessage(msg).size(); }

  // Waits until the log holds n lines with msg.
  static bool WaitForCount(std::string_view msg, size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (Count(msg) >= n) return true;
    }
    return false;
  }

  // Waits until every request that reached the operation has logged its last line, so that counts
  // taken next are not raced by lines of earlier requests still on their way from other threads.
  static bool Settle() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      const size_t started = Count("started request");
      if (started == Count("done request")) {
        std::this_thread::sleep_for(50ms);
        if (Count("started request") == started && Count("done request") == started) return true;
      }
    }
    return false;
  }

  static SuiteApi* suite_;
  static Process* api_;
  static int port_;
};

SuiteApi* HttpTest::suite_ = nullptr;
Process* HttpTest::api_ = nullptr;
int HttpTest::port_ = 0;

TEST_F(HttpTest, RoutingTable) {
  struct Case {
    std::string method, target;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/v1/prediction", 501},         {"POST", "/api/v1/%70rediction", 501},
      {"POST", "/api/v1/prediction?foo=bar", 501}, {"GET", "/api/v1/prediction", 405},
      {"HEAD", "/api/v1/prediction", 405},         {"post", "/api/v1/prediction", 405},
      {"OPTIONS", "/api/v1/prediction", 204},      {"POST", "/api/v1/prediction/", 404},
      {"POST", "/api/v1/predictions", 404},        {"POST", "/", 404},
      {"POST", "/api%2Fv1/prediction", 404},       {"OPTIONS", "/elsewhere", 404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto c = RawHttpConnection::Dial(port_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Send(BuildRequest(tc.method, tc.target)));
    auto res = (*c)->ReadResponse(10s, tc.method == "HEAD");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_TRUE(res->Header("Date"));
    EXPECT_FALSE(res->Header("Server"));
    switch (tc.status) {
      case 405:
        EXPECT_EQ(res->Header("Allow"), "POST");
        EXPECT_EQ(res->Header("Content-Length"), "0");
        EXPECT_EQ(res->body, "");
        break;
      case 204:
        EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "POST");
        EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), "Content-Type");
        EXPECT_FALSE(res->Header("Allow"));
        EXPECT_FALSE(res->Header("Content-Length"));
        EXPECT_FALSE(res->Header("Access-Control-Allow-Origin"));
        break;
      case 404:
        EXPECT_EQ(res->body, "404 page not found\n");
        EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
        break;
      default:
        EXPECT_EQ(res->body, kNotImplemented);
    }
  }
}

TEST_F(HttpTest, NotImplementedAnswerBytes) {
  auto res = Send(Post("/api/v1/prediction", {"Content-Type: application/json"}, kTypicalBody));
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.reason, "Not Implemented");
  EXPECT_EQ(res.body, kNotImplemented);
  ASSERT_EQ(res.headers.size(), 3u);
  EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{
                                "Content-Type", "application/json; charset=utf-8"}));
  EXPECT_EQ(res.headers[1], (std::pair<std::string, std::string>{"Content-Length", "53"}));
  EXPECT_EQ(res.headers[2].first, "Date");
  EXPECT_THAT(res.headers[2].second, EndsWith(" GMT"));
}

TEST_F(HttpTest, DecodingPaths) {
  const std::string decode_params =
      "{\"error_message\":\"operation PerformPrediction: decode params: query: "
      "\\\"parameters\\\": ";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // exact, or a suffix when suffix is true
    bool suffix = false;
  };
  const Case cases[] = {
      {"plain text, empty body", Post("/api/v1/prediction", {"Content-Type: text/plain"}), 415,
       "{\"error_message\":\"operation PerformPrediction: decode request: unexpected "
       "Content-Type: text/plain\"}"},
      {"problem json", Post("/api/v1/prediction", {"Content-Type: application/problem+json"}, "{}"),
       415, "unexpected Content-Type: application/problem+json\"}", true},
      {"body without a type", Post("/api/v1/prediction", {}, "{}"), 400,
       "parse media type: mime: no media type\"}", true},
      {"mixed-case type",
       Post("/api/v1/prediction", {"Content-Type: Application/JSON; charset=utf-8"}, "{}"), 501,
       std::string(kNotImplemented)},
      {"empty json body", Post("/api/v1/prediction", {"Content-Type: application/json"}), 501,
       std::string(kNotImplemented)},
      {"white space after the value",
       Post("/api/v1/prediction", {"Content-Type: application/json"}, "{}  \n"), 501,
       std::string(kNotImplemented)},
      {"second value", Post("/api/v1/prediction", {"Content-Type: application/json"}, "{} {}"), 400,
       "{\"error_message\":\"operation PerformPrediction: decode request: decode "
       "application/json: unexpected trailing data\"}"},
      {"chunked body",
       Post("/api/v1/prediction", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
            "2\r\n{}\r\n0\r\n\r\n"),
       501, std::string(kNotImplemented)},
      {"chunked body without a type",
       Post("/api/v1/prediction", {"Transfer-Encoding: chunked"}, "0\r\n\r\n"), 400,
       "mime: no media type\"}", true},
      {"validation of the body",
       Post("/api/v1/prediction", {"Content-Type: application/json"}, "{\"format\":\"JSON\"}"), 400,
       "{\"error_message\":\"operation PerformPrediction: decode request: validate: invalid: "
       "format (invalid value: JSON)\"}"},
      {"query number", Post("/api/v1/prediction?launch_latitude=abc"), 400,
       decode_params + "decode PredictionParameters: decode field \\\"launch_latitude\\\": "
                       "strconv.ParseFloat: parsing \\\"abc\\\": invalid syntax\"}"},
      {"query enumeration", Post("/api/v1/prediction?profile=fancy"), 400,
       decode_params + "invalid: profile (invalid value: fancy)\"}"},
      {"query multiple values", Post("/api/v1/prediction?launch_latitude=1&launch_latitude=2"), 400,
       decode_params + "decode PredictionParameters: query parameter \\\"parameters\\\" field "
                       "\\\"launch_latitude\\\" multiple values\"}"},
      {"query keys outside the object", Post("/api/v1/prediction?parameters=x&foo=1"), 501,
       std::string(kNotImplemented)},
      {"plus in a query date-time",
       Post("/api/v1/prediction?launch_datetime=2024-05-01T12:00:00+03:00"), 400,
       "decode field \\\"launch_datetime\\\"", false},
      {"escaped plus in a query date-time",
       Post("/api/v1/prediction?launch_datetime=2024-05-01T12:00:00%2B03:00"), 501,
       std::string(kNotImplemented)},
      {"html in the message", Post("/api/v1/prediction?profile=%3Cb%3E"), 400,
       "invalid: profile (invalid value: \\u003cb\\u003e)\"}", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse res = Send(tc.request);
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 400 || tc.status == 415) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
    }
    if (tc.suffix) {
      EXPECT_THAT(res.body, EndsWith(tc.body));
    } else if (tc.name == "plus in a query date-time") {
      EXPECT_THAT(res.body, HasSubstr(tc.body));
    } else {
      EXPECT_EQ(res.body, tc.body);
    }
  }
}

TEST_F(HttpTest, OneRequestLeavesThreeLogLines) {
  ASSERT_TRUE(Settle());
  const size_t before = Count("done request");
  HttpResponse res = Send(Post("/api/v1/prediction"));
  ASSERT_EQ(res.status, 501);
  ASSERT_TRUE(WaitForCount("done request", before + 1));

  std::vector<JsonValue> lines = api_->JsonLines();
  std::vector<JsonValue> request_lines;
  for (const JsonValue& l : lines) {
    if (l.StringAt("operationId") == "performPrediction") request_lines.push_back(l);
  }
  ASSERT_GE(request_lines.size(), 3u);
  const JsonValue* last = &request_lines[request_lines.size() - 3];
  EXPECT_EQ(last[0].StringAt("msg"), "started request");
  EXPECT_EQ(last[0].StringAt("level"), "info");
  EXPECT_EQ(last[1].StringAt("msg"), "request error");
  EXPECT_EQ(last[1].StringAt("level"), "error");
  EXPECT_EQ(last[1].Find("status_code")->Text(), "501");
  EXPECT_EQ(last[1].StringAt("message"), "not implemented");
  EXPECT_EQ(last[1].StringAt("details"), "please wait");
  EXPECT_EQ(last[2].StringAt("msg"), "done request");
  ASSERT_TRUE(last[2].Find("duration_ms"));
  EXPECT_TRUE(last[2].Find("duration_ms")->IsNumber());
  EXPECT_GE(last[2].Find("duration_ms")->AsNumber(), 0);
}

TEST_F(HttpTest, RefusedRequestsLeaveNoLogLine) {
  ASSERT_TRUE(Settle());
  const size_t started = Count("started request");
  const std::string big_field = "X-Big: " + std::string((1 << 20) + 4096, 'a');
  const std::string refused[] = {
      Post("/api/v1/prediction?launch_latitude=x"),              // 400 from the decoder
      Post("/api/v1/prediction", {"Content-Type: text/plain"}),  // 415
      BuildRequest("GET", "/api/v1/prediction"),                 // 405
      BuildRequest("OPTIONS", "/api/v1/prediction"),             // 204
      Post("/nowhere"),                                          // 404
      Post("/api/v1/predi%zzction"),                             // 400 from the HTTP layer
      BuildRequest("POST", "/api/v1/prediction", {big_field}),   // 431
      Post("/api/v1/prediction", {"Content-Length: 2000000"}),   // 413
  };
  const int statuses[] = {400, 415, 405, 204, 404, 400, 431, 413};
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Send(refused[i]).status, statuses[i]);
  }
  // A valid request last: once its lines are in, any line of the refused ones would be too.
  const size_t done = Count("done request");
  EXPECT_EQ(Send(Post("/api/v1/prediction")).status, 501);
  ASSERT_TRUE(WaitForCount("done request", done + 1));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Count("started request"), started + 1);
}

TEST_F(HttpTest, KeepAliveAndPipelining) {
  auto c = RawHttpConnection::Dial(port_);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(
        (*c)->Send(Post("/api/v1/prediction", {"Content-Type: application/json"}, kTypicalBody)));
    auto res = (*c)->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 501);
    EXPECT_FALSE(res->Header("Connection"));
  }
  ASSERT_FALSE((*c)->Send(BuildRequest("GET", "/api/v1/prediction") + Post("/x") +
                          Post("/api/v1/prediction")));
  for (int want : {405, 404, 501}) {
    auto res = (*c)->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, want);
  }
}

TEST_F(HttpTest, ListensOnEveryInterfaceWhateverTheHost) {
  // The suite's server was given ORVO_VELMORA_REST_HOST=127.0.0.1.
  auto c = RawHttpConnection::Dial(port_, "::1");
  if (!c.ok()) GTEST_SKIP() << "no IPv6 loopback: " << c.error().Text();
  ASSERT_FALSE((*c)->Send(Post("/api/v1/prediction")));
  auto res = (*c)->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 501);
}

TEST_F(HttpTest, PortInUseEndsTheProcessWithStatusTwo) {
  auto second = StartApi(port_);
  ASSERT_NE(second, nullptr);
  auto status = second->WaitExit(20s);
  ASSERT_TRUE(status) << second->Transcript();
  EXPECT_EQ(*status, ExitStatus::Exited(2)) << second->Transcript();
  EXPECT_TRUE(second->WaitForMessage("started", 1s));
  const std::string failure =
      "listen tcp :" + std::to_string(port_) + ": bind: address already in use";
  std::vector<std::string> lines = second->Lines();
  auto it = std::find(lines.begin(), lines.end(), failure);
  ASSERT_NE(it, lines.end()) << second->Transcript();
  // The stack trace follows the failure's text.
  EXPECT_THAT(second->Transcript(), HasSubstr("Transport::Run"));
  // The first server still serves.
  EXPECT_EQ(Send(Post("/api/v1/prediction")).status, 501);
}

}  // namespace
}  // namespace velmora::e2e
