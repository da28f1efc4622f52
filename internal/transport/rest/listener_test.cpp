#include "internal/transport/rest/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/http_client.h"

namespace velmora::transport {
namespace {

using namespace std::chrono_literals;
using support::BuildRequest;
using support::RawHttpConnection;

// Answers /echo with what it was given, /nocontent with 204, /close with "Connection: close".
class EchoHandler final : public rest::HTTPHandler {
 public:
  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override {
    calls.fetch_add(1);
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/close") w.Header().Set("Connection", "close");
    std::string body = std::string(r.method) + "|" + std::string(r.path) + "|" +
                       std::string(r.raw_query) + "|" + std::to_string(r.content_length) + "|";
    if (r.body != nullptr) {
      auto read = r.body->ReadAll();
      body += read.ok() ? std::string(*read) : "error: " + read.error().Text();
    }
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(body);
  }
  mutable std::atomic<int> calls{0};
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenerOptions options;
    options.threads = 2;
    options.limits.idle_timeout = 600ms;
    options.limits.request_timeout = 600ms;
    auto l = Listener::Listen(0, handler_, options);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(*l);
    serving_ = std::thread([this] { listener_->Serve(); });
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<RawHttpConnection> Dial(std::string host = "127.0.0.1") {
    auto c = RawHttpConnection::Dial(listener_->Port(), std::move(host));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  EchoHandler handler_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
};

TEST_F(ListenerTest, KeepAliveAnswersCarryDateAndLengthOnly) {
  auto c = Dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(c->Send(BuildRequest("POST", "/echo?a=" + std::to_string(i), {}, "xyz")));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->reason, "OK");
    EXPECT_EQ(res->body, "POST|/echo|a=" + std::to_string(i) + "|3|xyz");
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(res->body.size()));
    ASSERT_TRUE(res->Header("Date"));
    EXPECT_EQ(res->Header("Date")->size(), 29u);
    EXPECT_FALSE(res->Header("Server"));
    EXPECT_FALSE(res->Header("Connection"));
    EXPECT_EQ(res->headers.size(), 3u);  // Content-Type, Content-Length, Date
  }
  EXPECT_EQ(handler_.calls.load(), 3);
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string batch = BuildRequest("GET", "/echo?n=1") +
                      BuildRequest("POST", "/echo?n=2", {}, "b") +
                      BuildRequest("GET", "/nocontent") + BuildRequest("GET", "/echo?n=3");
  ASSERT_FALSE(c->Send(batch));
  for (std::string want : {"GET|/echo|n=1|0|", "POST|/echo|n=2|1|b", "", "GET|/echo|n=3|0|"}) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, want);
    if (want.empty()) {
      EXPECT_EQ(res->status, 204);
      EXPECT_FALSE(res->Header("Content-Length"));
    }
  }
}

TEST_F(ListenerTest, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Header("Connection"), "keep-alive");
  ASSERT_FALSE(c->Send("GET /echo HTTP/1.0\r\n\r\n"));
  res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ListenerTest, HandlerAskingToCloseEndsTheConnection) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(BuildRequest("GET", "/close")));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ListenerTest, RefusesMalformedAndOversizedRequestsWithoutTheHandler) {
  const std::string big_field = "X-Big: " + std::string((1 << 20) + 4096, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"malformed field", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"malformed escape in path", BuildRequest("POST", "/api/v1/predic%zztion"), 400},
      {"truncated escape in path", BuildRequest("POST", "/api/v1/prediction%2"), 400},
      {"missing host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"conflicting lengths",
       BuildRequest("POST", "/echo", {"Content-Length: 1", "Content-Length: 2"}, "ab"), 400},
      {"relative target", BuildRequest("GET", "echo"), 400},
      {"header block too large", BuildRequest("GET", "/echo", {big_field}), 431},
      {"declared body too large",
       BuildRequest("POST", "/echo", {"Content-Length: " + std::to_string((1 << 20) + 1)}), 413},
      {"unsupported version", "GET /echo HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", BuildRequest("POST", "/echo", {"Expect: magic"}, "x"), 417},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial();
    ASSERT_TRUE(c);
    (void)c->Send(tc.request);
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body.substr(0, 3), std::to_string(tc.status));
    EXPECT_TRUE(res->Header("Date"));
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ListenerTest, ChunkedBodyOverTheLimitIsRefused) {
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string chunk(64 * 1024, 'z');
  std::string req = BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"});
  char size_line[16];
  snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk.size());
  for (int i = 0; i < 17; ++i) req += size_line + chunk + "\r\n";
  req += "0\r\n\r\n";
  (void)c->Send(req);
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ListenerTest, QueryIsNotJudgedByTheLayer) {
  auto res = support::RoundTrip(listener_->Port(), BuildRequest("GET", "/echo?a=%zz&b;c"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "GET|/echo|a=%zz&b;c|0|");
}

TEST_F(ListenerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  auto res = support::RoundTrip(listener_->Port(), BuildRequest("GET", "http://h:1/echo?q=1"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "GET|/echo|q=1|0|");
}

TEST_F(ListenerTest, ChunkedBodiesAreReassembled) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"},
                                    "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n")));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "POST|/echo||-1|abcde");
  EXPECT_FALSE(res->Header("Connection"));  // the connection stays usable
  ASSERT_FALSE(c->Send(BuildRequest("GET", "/echo")));
  auto next = c->ReadResponse();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->body, "GET|/echo||0|");
}

TEST_F(ListenerTest, UnreadableBodyReachesTheHandlerAndEndsTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    bool cut;  // the client stops sending after the request
    std::string body_text;
  };
  const Case cases[] = {
      {"bad chunk size", BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"}, "zz\r\n"),
       false, "error: malformed chunked encoding"},
      {"cut mid-body", BuildRequest("POST", "/echo", {"Content-Length: 10"}, "abc"), true,
       "error: unexpected EOF"},
      {"cut mid-chunk", BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"}, "5\r\nab"),
       true, "error: unexpected EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Send(tc.request));
    if (tc.cut) c->ShutdownWrite();
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(tc.body_text), std::string::npos) << res->body;
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST_F(ListenerTest, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c->ReadResponse(2s);
  ASSERT_TRUE(interim.ok()) << interim.error().Text();
  EXPECT_EQ(interim->status, 100);
  ASSERT_FALSE(c->Send("data"));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "POST|/echo||4|data");
}

TEST_F(ListenerTest, HeadAnswersCarryTheLengthButNoBody) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(BuildRequest("HEAD", "/echo") + BuildRequest("GET", "/echo")));
  auto head = c->ReadResponse(10s, /*head_request=*/true);
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD|/echo||0|").size()));
  auto get = c->ReadResponse();
  ASSERT_TRUE(get.ok()) << get.error().Text();
  EXPECT_EQ(get->body, "GET|/echo||0|");  // framing intact after the bodiless answer
}

TEST_F(ListenerTest, TimeLimitsCloseIdleAndSlowConnections) {
  auto idle = Dial();
  auto slow = Dial();
  ASSERT_TRUE(idle && slow);
  ASSERT_FALSE(slow->Send("POST /echo HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle->WaitClosed(5s));
  EXPECT_TRUE(slow->WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ListenerTest, ServesIPv4AndIPv6Peers) {
  auto v4 = support::RoundTrip(listener_->Port(), BuildRequest("GET", "/echo"));
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_EQ(v4->body, "GET|/echo||0|");
  auto c = RawHttpConnection::Dial(listener_->Port(), "::1");
  if (!c.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << c.error().Text();
  ASSERT_FALSE((*c)->Send(BuildRequest("GET", "/echo")));
  auto v6 = (*c)->ReadResponse();
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ(v6->body, "GET|/echo||0|");
}

TEST_F(ListenerTest, SecondListenerOnTheSamePortFails) {
  EchoHandler other;
  auto again = Listener::Listen(listener_->Port(), other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "listen tcp :" + std::to_string(listener_->Port()) + ": bind: address already in use");
}

TEST(Listen, PortOutOfRangeIsRefusedBeforeBinding) {
  EchoHandler handler;
  for (int64_t port : {int64_t{-1}, int64_t{65536}, (int64_t{1} << 32) + 80}) {
    SCOPED_TRACE(port);
    auto l = Listener::Listen(port, handler);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Text(), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

// Stop abandons whatever is in flight: a pending accept, an idle connection, a request half sent.
// Serve returns, the listener is destroyed, and the peers see their connections closed.
TEST(ListenerLifetime, StopAbandonsEverythingInFlight) {
  EchoHandler handler;
  ListenerOptions options;
  options.threads = 2;
  {
    auto l = Listener::Listen(0, handler, options);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    (*l)->Stop();
    (*l)->Serve();  // returns at once
  }
  auto l = Listener::Listen(0, handler, options);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::unique_ptr<Listener> listener = std::move(*l);
  std::thread serving([&] { listener->Serve(); });
  auto idle = RawHttpConnection::Dial(listener->Port());
  auto half = RawHttpConnection::Dial(listener->Port());
  ASSERT_TRUE(idle.ok() && half.ok());
  ASSERT_FALSE((*half)->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  // Both were accepted once a later connection is answered: connections are accepted in order.
  auto res = support::RoundTrip(listener->Port(), BuildRequest("GET", "/echo"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  listener->Stop();
  serving.join();
  listener.reset();
  EXPECT_TRUE((*idle)->WaitClosed(5s));
  EXPECT_TRUE((*half)->WaitClosed(5s));
  EXPECT_EQ(handler.calls.load(), 1);
}

}  // namespace
}  // namespace velmora::transport
