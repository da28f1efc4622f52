// The handler behind the real HTTP layer, over sockets: with the page off the service's answers
// are the API's own, byte for byte; with it on the API's answers stay the same and the page's
// framing (HEAD, 304) comes out right on the wire.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/transport/rest/handler/handler.h"
#include "internal/transport/rest/listener.h"
#include "pkg/rest/server.h"
#include "tests/support/http_client.h"
#include "web/handler.h"

namespace velmora::transport {
namespace {

using support::BuildRequest;
using support::HttpResponse;

// The operation handler needs a service; with predictions not computed it never calls it.
class IdleService final : public handler::Service {
 public:
  core::Result<std::pair<double, double>> ExtractWind(const core::Context&, double, double, double,
                                                      core::TimePoint) const override {
    return core::New("not used");
  }
  core::Error UpdateWeatherData(const core::Context&) const override { return {}; }
};

// A listener serving one handler on a free port until destroyed.
class Serving {
 public:
  explicit Serving(const rest::HTTPHandler& h) {
    transport::ListenerOptions options;
    options.threads = 1;
    auto l = transport::Listener::Listen(0, h, options);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    if (!l.ok()) return;
    listener_ = std::move(l).value();
    thread_ = std::thread([this] { listener_->Serve(); });
  }
  ~Serving() {
    if (listener_) listener_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_ ? listener_->Port() : 0; }

 private:
  std::unique_ptr<transport::Listener> listener_;
  std::thread thread_;
};

// The answer as it came, less the Date field, which only says when.
struct Wire {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const Wire&) const = default;
};

Wire Fetch(int port, const std::string& request, bool head = false) {
  auto c = support::RawHttpConnection::Dial(port);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) return {};
  EXPECT_FALSE((*c)->Send(request));
  core::Result<HttpResponse> res = (*c)->ReadResponse(std::chrono::seconds(10), head);
  EXPECT_TRUE(res.ok()) << res.error().Text();
  if (!res.ok()) return {};
  Wire w{res->status, res->reason, {}, res->body};
  for (const auto& [name, value] : res->headers) {
    if (name != "Date") w.headers.emplace_back(name, value);
  }
  EXPECT_TRUE((*c)->Pending().empty()) << "bytes after the answer: " << (*c)->Pending();
  return w;
}

std::ostream& operator<<(std::ostream& os, const Wire& w) {
  os << w.status << " " << w.reason << "\n";
  for (const auto& [k, v] : w.headers) os << k << ": " << v << "\n";
  return os << "\n" << w.body;
}

class WebOverSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = rest::NewServer(operation_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    api_ = std::move(s).value();
  }

  std::unique_ptr<rest::HTTPHandler> Wrapped(bool enabled) {
    auto h = web::Wrap(web::Config{enabled, "", ""}, *api_);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return h.ok() ? std::move(h).value() : nullptr;
  }

  IdleService service_;
  handler::Handler operation_{service_};
  std::unique_ptr<rest::Server> api_;
};

const std::string kBody =
    "{\"launch_latitude\":52.2,\"launch_longitude\":0.1,"
    "\"launch_datetime\":\"2025-06-22T12:00:00Z\"}";

// Requests of every kind the API answers itself: its route, its refusals and its 404.
std::vector<std::pair<std::string, bool>> APIRequests() {
  return {
      {BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, kBody),
       false},
      {BuildRequest("POST", "/api/v1/prediction", {"Content-Type: text/plain"}, "x"), false},
      {BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, "{"), false},
      {BuildRequest("GET", "/api/v1/prediction"), false},
      {BuildRequest("HEAD", "/api/v1/prediction"), true},
      {BuildRequest("OPTIONS", "/api/v1/prediction"), false},
      {BuildRequest("GET", "/api/v1/prediction/"), false},
      {BuildRequest("POST", "/favicon.ico"), false},
  };
}

TEST_F(WebOverSocketsTest, OffTheServiceAnswersExactlyAsTheAPI) {
  auto off = Wrapped(false);
  ASSERT_NE(off, nullptr);
  Serving bare(*api_), wrapped(*off);
  auto requests = APIRequests();
  // With the page off its own paths are the API's 404 like any other.
  for (const char* path : {"/", "/static/", "/static/000000000000/app.js"}) {
    requests.emplace_back(BuildRequest("GET", path), false);
    requests.emplace_back(BuildRequest("HEAD", path), true);
    requests.emplace_back(BuildRequest("GET", path, {"If-None-Match: *"}), false);
  }
  for (const auto& [request, head] : requests) {
    const Wire want = Fetch(bare.port(), request, head);
    EXPECT_EQ(Fetch(wrapped.port(), request, head), want) << request;
  }
  EXPECT_EQ(Fetch(wrapped.port(), BuildRequest("GET", "/")).status, 404);
}

TEST_F(WebOverSocketsTest, OnTheAPIStillAnswersItsOwnRequests) {
  auto on = Wrapped(true);
  ASSERT_NE(on, nullptr);
  Serving bare(*api_), wrapped(*on);
  for (const auto& [request, head] : APIRequests()) {
    EXPECT_EQ(Fetch(wrapped.port(), request, head), Fetch(bare.port(), request, head)) << request;
  }
}

TEST_F(WebOverSocketsTest, OnThePageIsFramedRightOnTheWire) {
  auto on = Wrapped(true);
  ASSERT_NE(on, nullptr);
  Serving wrapped(*on);
  const std::string root = static_cast<const web::Handler&>(*on).site().asset_root();
  for (const std::string& path : {std::string("/"), root + "chart/chart.js"}) {
    SCOPED_TRACE(path);
    const Wire get = Fetch(wrapped.port(), BuildRequest("GET", path));
    ASSERT_EQ(get.status, 200);
    std::string length, etag;
    for (const auto& [k, v] : get.headers) {
      if (k == "Content-Length") length = v;
      if (k == "ETag") etag = v;
    }
    EXPECT_EQ(length, std::to_string(get.body.size()));

    // HEAD: the same head, the length the body would have, and no body on the connection.
    const Wire head = Fetch(wrapped.port(), BuildRequest("HEAD", path), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.body, "");

    const Wire cached =
        Fetch(wrapped.port(), BuildRequest("GET", path, {"If-None-Match: " + etag}));
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
    for (const auto& [k, v] : cached.headers) EXPECT_NE(k, "Content-Length") << cached;
  }
  // Several answers on one kept-alive connection, one of them a 304, stay in step.
  auto c = support::RawHttpConnection::Dial(wrapped.port());
  ASSERT_TRUE(c.ok());
  const std::string etag = static_cast<const web::Handler&>(*on).site().assets()[0].etag;
  ASSERT_FALSE((*c)->Send(
      BuildRequest("GET", "/", {"If-None-Match: " + etag}) +
      BuildRequest("GET", root + "style.css") +
      BuildRequest("POST", "/api/v1/prediction", {"Content-Type: application/json"}, kBody)));
  int statuses[3] = {};
  for (int& s : statuses) {
    auto res = (*c)->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    s = res->status;
  }
  EXPECT_EQ(statuses[0], 304);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(statuses[2], 501);
}

}  // namespace
}  // namespace velmora::transport
