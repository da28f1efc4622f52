/*
 * Sends requests through a real server and checks which of them reach the operation. The handler
 * counts its calls and answers with a distinctive error, so a routed request shows up as a count
 * of one and status 501, while the router's own answers leave the count alone. The remaining tests
 * look at the headers of those answers and at the query string's lack of influence on routing.
 */
#include "pkg/rest/router.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/rest/errors.h"
#include "pkg/rest/server.h"
#include "tests/support/response_recorder.h"

namespace velmora::rest {
namespace {

using support::ResponseRecorder;

// Counts the calls that reach the operation and answers them with ErrOperationNotImplemented.
class CountingHandler final : public Handler {
 public:
  ErrorStatusCode NewError(const core::Context&, const core::Error&) const override { return {}; }
  core::Result<PredictionResult> PerformPrediction(const core::Context&,
                                                   const OptPredictionParameters&,
                                                   const PerformPredictionParams&) const override {
    calls.fetch_add(1);
    return ErrOperationNotImplemented;
  }
  // Mutable because the operation is const, and atomic so that concurrent calls would still be
  // counted correctly.
  mutable std::atomic<int> calls{0};
};

struct Answer {
  ResponseRecorder w;
  int calls;
};

// Runs one request with fresh headers and a fresh recorder, so nothing carries over between table
// rows except the handler's count.
std::unique_ptr<Answer> Serve(const Server& srv, const CountingHandler& h, std::string method,
                              std::string path) {
  auto a = std::make_unique<Answer>();
  Headers headers;
  Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.header = &headers;
  int before = h.calls.load();
  srv.ServeHTTP(a->w, r);
  // The difference gives the calls of this request alone, which lets many requests share one
  // handler.
  a->calls = h.calls.load() - before;
  return a;
}

TEST(Router, RoutingTable) {
  CountingHandler h;
  auto srv = NewServer(h);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  struct Case {
    std::string method, path;
    int status;
    bool routed;
  };
  // %70 and %63 stand for "p" and "c" and match once decoded, but an encoded slash (%2F) does not
  // act as a path separator and gives 404. Methods are case-sensitive, so "post" gets 405, and an
  // unknown path gives 404 even for OPTIONS.
  const Case cases[] = {
      {"POST", "/api/v1/prediction", 501, true},
      {"POST", "/api/v1/%70rediction", 501, true},
      {"POST", "/api/v1/%70redi%63tion", 501, true},
      {"GET", "/api/v1/prediction", 405, false},
      {"HEAD", "/api/v1/prediction", 405, false},
      {"post", "/api/v1/prediction", 405, false},
      {"OPTIONS", "/api/v1/prediction", 204, false},
      {"POST", "/api/v1/prediction/", 404, false},
      {"POST", "/api/v1/predictions", 404, false},
      {"POST", "/API/v1/prediction", 404, false},
      {"POST", "/", 404, false},
      {"POST", "", 404, false},
      {"POST", "/api%2Fv1/prediction", 404, false},
      {"POST", "/api/v1%2fprediction", 404, false},
      {"OPTIONS", "/elsewhere", 404, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto a = Serve(**srv, h, tc.method, tc.path);
    EXPECT_EQ(a->w.code, tc.status);
    EXPECT_EQ(a->calls, tc.routed ? 1 : 0);
    if (tc.status == 404) {
      EXPECT_EQ(a->w.body, "404 page not found\n");
      EXPECT_EQ(a->w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->w.sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, MethodNotAllowedAnswers) {
  CountingHandler h;
  auto srv = NewServer(h);
  ASSERT_TRUE(srv.ok());
  auto get = Serve(**srv, h, "GET", "/api/v1/prediction");
  EXPECT_EQ(get->w.sent.Get("Allow"), "POST");
  EXPECT_EQ(get->w.body, "");

  auto options = Serve(**srv, h, "OPTIONS", "/api/v1/prediction");
  EXPECT_EQ(options->w.code, 204);
  EXPECT_EQ(options->w.sent.Get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(options->w.sent.Get("Access-Control-Allow-Headers"), "Content-Type");
  // The methods are listed in the Access-Control header instead, and no origin is granted here.
  EXPECT_FALSE(options->w.sent.Has("Allow"));
  EXPECT_FALSE(options->w.sent.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(options->w.body, "");
}

TEST(Router, NotFoundDropsALengthSetEarlier) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  // Called directly, since the earlier length has to be in the recorder's headers beforehand.
  NotFound(w, Request{});
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  EXPECT_EQ(w.code, 404);
}

TEST(Router, QueryPlaysNoPartInRouting) {
  CountingHandler h;
  auto srv = NewServer(h);
  ASSERT_TRUE(srv.ok());
  Headers headers;
  Request r;
  r.method = "POST";
  r.path = "/api/v1/prediction";
  // The slash would spoil the match if the query were taken as part of the path.
  r.raw_query = "foo=/x&bar";
  r.header = &headers;
  ResponseRecorder w;
  (*srv)->ServeHTTP(w, r);
  EXPECT_EQ(h.calls.load(), 1);
}

}  // namespace
}  // namespace velmora::rest
