/*
 * Runs real listeners on loopback ports the system chooses and speaks raw HTTP to them, so that
 * the exact bytes sent decide the outcome. A test serves on a second thread and judges the server
 * from outside: by the status, header fields and body of an answer, by whether the connection then
 * stays open, and by the atomic counters of its handler, which show whether a request got that
 * far. The order of calls is Listen, Serve on its own thread, Stop, join, and then destruction of
 * the listener before its handler. Tests of the common behaviour share one fixture with short time
 * limits; those of the memory budget, of stopping and of lengthy answers set up listeners with
 * options of their own.
 */
#include "internal/transport/rest/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/transport/rest/request_stream.h"
#include "tests/support/http_client.h"

namespace velmora::transport {
namespace {

using namespace std::chrono_literals;
using support::BuildRequest;
using support::RawHttpConnection;

// Answers /echo with what it was given, /nocontent with 204, /close with "Connection: close",
// /fields with the names of the header fields, /big with 4 MiB; counts the calls for /smuggled.
class EchoHandler final : public rest::HTTPHandler {
 public:
  // The echo has the form method|path|query|declared length|body, so one string comparison checks
  // the parsed head and the framing together. POST /echo?a=0 with the body xyz gives
  // "POST|/echo|a=0|3|xyz"; a chunked body shows -1 as its length.
  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override {
    // Counted before any branch, so a test that finds calls at 0 knows that the layer itself
    // produced the answer.
    calls.fetch_add(1);
    if (r.path == "/smuggled") smuggled.fetch_add(1);
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    if (r.path == "/big") {
      (void)w.Write(std::string(4 << 20, 'b'));
      return;
    }
    if (r.path == "/fields") {
      std::string names;
      r.header->ForEach(
          [&](std::string_view name, std::string_view) { names.append(name).append(" "); });
      (void)w.Write(names);
      return;
    }
    if (r.path == "/close") w.Header().Set("Connection", "close");
    std::string body = std::string(r.method) + "|" + std::string(r.path) + "|" +
                       std::string(r.raw_query) + "|" + std::to_string(r.content_length) + "|";
    // A failed read becomes part of the text and the status stays 200. Tests of broken bodies
    // therefore look for "error: " in the body, not for an error status.
    if (r.body != nullptr) {
      auto read = r.body->ReadAll();
      body += read.ok() ? std::string(*read) : "error: " + read.error().Text();
    }
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(body);
  }
  // Mutable because ServeHTTP is const, and atomic because the workers may call it at the same
  // time while the test thread reads the count.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> smuggled{0};
};

// Starts a listener with two workers for each test and stops it afterwards. Requests go through
// Dial or, for a single exchange, through RoundTrip on the listener's port.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenerOptions options;
    options.threads = 2;
    // The limits are short so that the tests which wait for them to expire end quickly. The other
    // tests live under them too: a pause of more than 600 ms on a connection in the middle of a
    // test may get it closed.
    options.limits.idle_timeout = 600ms;
    options.limits.request_timeout = 600ms;
    options.limits.write_timeout = 600ms;
    auto l = Listener::Listen(0, handler_, options);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(*l);
    // Serve blocks until Stop, so it needs a thread of its own. The lambda uses listener_ through
    // this, which is why TearDown joins the thread before the members go away.
    serving_ = std::thread([this] { listener_->Serve(); });
  }
  void TearDown() override {
    // googletest runs TearDown even when an assertion in SetUp has failed. In that case listener_
    // is null and serving_ was never started, hence both checks. Stop must come before join, or
    // the join would wait for a Serve that never returns.
    if (listener_) listener_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  // Returns null after a failed dial. The ASSERT macros return from the function without a value
  // and cannot be used here, so the failure is recorded with EXPECT and the callers check the
  // pointer with ASSERT_TRUE.
  std::unique_ptr<RawHttpConnection> Dial(std::string host = "127.0.0.1") {
    auto c = RawHttpConnection::Dial(listener_->Port(), std::move(host));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Declared before listener_ because members are destroyed in reverse order: the listener, which
  // does not own the handler, has to go first.
  EchoHandler handler_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
};

TEST_F(ListenerTest, KeepAliveAnswersCarryDateAndLengthOnly) {
  auto c = Dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    // Send yields something that tests true on failure, so ASSERT_FALSE here means that the bytes
    // went out.
    ASSERT_FALSE(c->Send(BuildRequest("POST", "/echo?a=" + std::to_string(i), {}, "xyz")));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->reason, "OK");
    EXPECT_EQ(res->body, "POST|/echo|a=" + std::to_string(i) + "|3|xyz");
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(res->body.size()));
    ASSERT_TRUE(res->Header("Date"));
    // The HTTP date format has a fixed width: weekday and comma 4, date 11, time 8, GMT 3 and
    // three spaces make 29 characters.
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
  // All four requests go out in one write, so the server finds later requests already in its
  // buffer when it finishes an earlier one. The differing values of n would reveal an answer that
  // is lost or out of order.
  std::string batch = BuildRequest("GET", "/echo?n=1") +
                      BuildRequest("POST", "/echo?n=2", {}, "b") +
                      BuildRequest("GET", "/nocontent") + BuildRequest("GET", "/echo?n=3");
  ASSERT_FALSE(c->Send(batch));
  for (std::string want : {"GET|/echo|n=1|0|", "POST|/echo|n=2|1|b", "", "GET|/echo|n=3|0|"}) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, want);
    // The empty string stands for /nocontent. A 204 has no body and may not carry Content-Length,
    // and the answer after it shows that the client did not lose its place in the stream.
    if (want.empty()) {
      EXPECT_EQ(res->status, 204);
      EXPECT_FALSE(res->Header("Content-Length"));
    }
  }
}

TEST_F(ListenerTest, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // HTTP/1.0 closes by default, so the client has to ask for keep-alive and the server has to
  // confirm it in the answer. The second request does not ask and is the last one on the
  // connection. Neither has a Host field, which only HTTP/1.1 requires.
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
  // The request is HTTP/1.1 without a Connection field and would leave the connection open; here
  // the field set by the handler decides, both in the answer and in what happens to the socket.
  ASSERT_FALSE(c->Send(BuildRequest("GET", "/close")));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ListenerTest, RefusesMalformedAndOversizedRequestsWithoutTheHandler) {
  // The value alone is 1,052,672 bytes, 4 KiB more than 1 MiB, so the block is over the limit
  // whatever the other fields add.
  const std::string big_field = "X-Big: " + std::string((1 << 20) + 4096, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Each entry spoils one thing in an otherwise plain request, and the status tells the reasons
  // apart. The entry with the declared body sends no body at all: 1,048,577 bytes are refused on
  // the strength of the header field alone.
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
      {"version of another major", "GET /echo HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"version 0.9", "GET /echo HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"two-digit minor", "GET /echo HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"version without a minor", "GET /echo HTTP/1\r\nHost: x\r\n\r\n", 400},
      {"protocol name in lower case", "GET /echo http/1.1\r\nHost: x\r\n\r\n", 400},
      {"host with a space", "GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"host with a path", "GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"host with a non-ASCII byte", "GET /echo HTTP/1.1\r\nHost: h\xe9\r\n\r\n", 400},
      {"host with user information", "GET /echo HTTP/1.1\r\nHost: u@h\r\n\r\n", 400},
      {"host with a port that is no number", "GET /echo HTTP/1.1\r\nHost: h:8x\r\n\r\n", 400},
      {"host with a malformed IP literal", "GET /echo HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400},
      {"asterisk for another method than OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", BuildRequest("POST", "/echo", {"Expect: magic"}, "x"), 417},
  };
  // Every case needs a new connection, since the refusal closes the old one. The result of Send is
  // ignored because the server may answer and close before it has taken the whole request, as with
  // the large header block.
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
    // The body of a refusal begins with the three digits of its status, so a 400 has a text
    // starting with "400".
    EXPECT_EQ(res->body.substr(0, 3), std::to_string(tc.status));
    EXPECT_TRUE(res->Header("Date"));
    EXPECT_TRUE(c->WaitClosed());
  }
  // Checked once after the loop, so it covers all the cases: a single one reaching the handler
  // would make the count nonzero.
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ListenerTest, LenientFormsOfTheHeadAreServed) {
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  // These are the neighbours of the refused forms: an empty Host passes where a missing one does
  // not, HTTP/1.9 passes where HTTP/1.10 does not, and the asterisk passes for OPTIONS but not for
  // GET.
  const Case cases[] = {
      {"empty host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", "GET|/echo||0|"},
      {"host and port", "GET /echo HTTP/1.1\r\nHost: api.example:8080\r\n\r\n", "GET|/echo||0|"},
      {"IPv6 host", "GET /echo HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "GET|/echo||0|"},
      {"IPv4 host", "GET /echo HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", "GET|/echo||0|"},
      {"empty lines before the request line", "\r\n\r\n\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET|/echo||0|"},
      {"later minor version", "GET /echo HTTP/1.2\r\nHost: x\r\n\r\n", "GET|/echo||0|"},
      {"minor version 9", "POST /echo HTTP/1.9\r\nHost: x\r\nContent-Length: 1\r\n\r\nz",
       "POST|/echo||1|z"},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS|*||0|"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Send(tc.request));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tc.body);
    EXPECT_FALSE(res->Header("Connection"));  // served as HTTP/1.1: the connection stays open
  }
}

TEST_F(ListenerTest, EmptyLinesBetweenPipelinedRequestsAreSkipped) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // An old client's line break after a body, then a few more, between two requests.
  ASSERT_FALSE(c->Send(BuildRequest("POST", "/echo?n=1", {}, "ab") + "\r\n\r\n\r\n" +
                       BuildRequest("GET", "/echo?n=2")));
  // The first body is two bytes by its Content-Length. The three line breaks after it belong to
  // neither request and must not show up in the body or be taken for a request line.
  for (std::string want : {"POST|/echo|n=1|2|ab", "GET|/echo|n=2|0|"}) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, want);
  }
}

// Every way a request may frame its body (RFC 9112 §6.3, and §6.1 for Transfer-Encoding), each
// followed by the bytes of a second request, GET /smuggled. Where the framing is sound, those
// bytes are the next request on the connection; where it is not, the request is refused and the
// connection closed before any of them can be read as a request of their own. The same bytes fed
// to ParseRequestStream, the parsing without a socket, give the same outcome.
TEST_F(ListenerTest, FramingRules) {
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";  // "hello", chunked
  // Puts the request together by hand, because BuildRequest adds a Content-Length of its own to a
  // request with a body. Here the framing fields are exactly those the case lists.
  auto post = [](const std::vector<std::string>& fields, const std::string& body,
                 std::string_view version = "HTTP/1.1") {
    std::string out = "POST /echo " + std::string(version) + "\r\nHost: x\r\n";
    for (const std::string& f : fields) out += f + "\r\n";
    return out + "\r\n" + body;
  };
  // The value follows the colon directly, so a case controls the white space itself: length(" 5")
  // sends "Content-Length: 5", and length("") sends a field with no value.
  auto length = [&](std::string value) {
    return post({"Content-Length:" + value}, "hello" + next);
  };
  // Works as length does, which also allows a folded line: the value "\r\n chunked" puts the
  // coding on a continuation line that starts with a space.
  auto coding = [&](std::string value, const std::string& body) {
    return post({"Transfer-Encoding:" + value}, body + next);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string echo;  // for 200: the declared length and the body the handler was given
    bool closes;       // otherwise GET /smuggled is answered as the next request
  };
  // For a case that closes, the bytes of the next request are there but must stay unanswered. The
  // number 99999999999999999999 is above 18446744073709551615, the largest 64-bit value, so a
  // parser that wrapped around would arrive at some other length instead of refusing. The length
  // 1048577 is well formed but one byte over 1 MiB, hence 413 and not 400.
  const Case cases[] = {
      // A valid Content-Length frames the body.
      {"length", length(" 5"), 200, "5|hello", false},
      {"length with white space around it", length("  5  "), 200, "5|hello", false},
      {"equal lengths in two fields",
       post({"Content-Length: 5", "Content-Length: 5"}, "hello" + next), 200, "5|hello", false},
      {"equal lengths in a list", length(" 5, 5"), 200, "5|hello", false},
      {"length zero", post({"Content-Length: 0"}, next), 200, "0|", false},
      // An invalid one cannot: the request is refused.
      {"unequal lengths in two fields",
       post({"Content-Length: 5", "Content-Length: 6"}, "hello!" + next), 400, "", true},
      {"unequal lengths in a list", length(" 5, 6"), 400, "", true},
      {"plus sign", length(" +5"), 400, "", true},
      {"minus sign", length(" -5"), 400, "", true},
      {"space inside the length", length(" 5 5"), 400, "", true},
      {"hexadecimal length", length(" 0x5"), 400, "", true},
      {"empty length", length(""), 400, "", true},
      {"trailing comma", length(" 5,"), 400, "", true},
      {"length beyond 64 bits", length(" 99999999999999999999"), 400, "", true},
      {"length over the body limit", length(" 1048577"), 413, "", true},
      // Transfer-Encoding frames the body when its list is exactly chunked.
      {"chunked", coding(" chunked", hello), 200, "-1|hello", false},
      {"chunked in capitals", coding(" CHUNKED", hello), 200, "-1|hello", false},
      {"empty list elements around chunked", coding(" , chunked ,", hello), 200, "-1|hello", false},
      {"chunked after a field of empty elements",
       post({"Transfer-Encoding: ,", "Transfer-Encoding: chunked"}, hello + next), 200, "-1|hello",
       false},
      {"chunked on a folded line", coding("\r\n chunked", hello), 200, "-1|hello", false},
      {"chunked with trailer fields", coding(" chunked", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), 200,
       "-1|hello", false},
      // Any other list leaves the length unknown: 400 and close.
      {"xchunked", coding(" xchunked", ""), 400, "", true},
      {"gzip alone", coding(" gzip", ""), 400, "", true},
      {"identity", coding(" identity", ""), 400, "", true},
      {"empty value", coding("", ""), 400, "", true},
      {"only empty elements", coding(" , ,", ""), 400, "", true},
      {"chunked, then identity", coding(" chunked, identity", hello), 400, "", true},
      {"chunked twice in a list", coding(" chunked, chunked", hello), 400, "", true},
      {"chunked twice in two fields",
       post({"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, hello + next), 400, "",
       true},
      {"chunked, then gzip in two fields",
       post({"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}, hello + next), 400, "",
       true},
      {"non-ASCII space after chunked", coding(" chunked\xc2\xa0", hello), 400, "", true},
      {"non-ASCII space before chunked",
       coding(" \xc2\xa0"
              "chunked",
              hello),
       400, "", true},
      {"parameter on chunked", coding(" chunked;q=1", hello), 400, "", true},
      {"space before the colon", post({"Transfer-Encoding : chunked"}, hello + next), 400, "",
       true},
      // Codings before the final chunked that the layer does not implement: 501 and close.
      {"gzip before chunked", coding(" gzip, chunked", hello), 501, "", true},
      {"gzip and chunked in two fields",
       post({"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, hello + next), 501, "",
       true},
      {"unknown coding with a parameter before chunked",
       coding(" x-unknown;a=\"b,c\", chunked", hello), 501, "", true},
      // Both framing fields: never read by the length, never kept alive.
      {"length, then chunked",
       post({"Content-Length: 5", "Transfer-Encoding: chunked"}, "0\r\n\r\n" + next), 400, "",
       true},
      {"chunked, then length",
       post({"Transfer-Encoding: chunked", "Content-Length: 5"}, hello + next), 400, "", true},
      {"gzip beside a length",
       post({"Transfer-Encoding: gzip", "Content-Length: 5"}, "hello" + next), 400, "", true},
      // Neither: the request has no body, and what follows is the next request.
      {"no framing fields", post({}, next), 200, "0|", false},
      // HTTP/1.0 knows no transfer codings; without keep-alive it closes after the answer.
      {"HTTP/1.0 with a length", post({"Content-Length: 5"}, "hello" + next, "HTTP/1.0"), 200,
       "5|hello", true},
      {"HTTP/1.0 chunked", post({"Transfer-Encoding: chunked"}, hello + next, "HTTP/1.0"), 400, "",
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter runs on through the loop, and cases that keep the connection raise it by one. A
    // case that closes is therefore compared with the value from just before it, not with 0.
    const int smuggled = handler_.smuggled.load();
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Send(tc.request));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (tc.status == 200) {
      EXPECT_EQ(res->body, "POST|/echo||" + tc.echo);
    }
    // The counter is read only after the close has been seen, when the server has finished with
    // this connection. Read earlier, it could miss a second request still on its way to the
    // handler.
    if (tc.closes) {
      EXPECT_EQ(res->Header("Connection"), "close");
      EXPECT_TRUE(c->WaitClosed());
      EXPECT_EQ(handler_.smuggled.load(), smuggled);
    } else {
      auto second = c->ReadResponse();
      ASSERT_TRUE(second.ok()) << second.error().Text();
      EXPECT_EQ(second->body, "GET|/smuggled||0|");
    }

    // The same bytes go through the parser alone, which ties its result to what the socket showed.
    // A refused request is an element of the stream too, with its status in refusal; a served one
    // has 0 there.
    std::vector<StreamedRequest> stream = ParseRequestStream(tc.request);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0].refusal, tc.status == 200 ? 0 : tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(std::to_string(stream[0].content_length) + "|" + stream[0].body, tc.echo);
    }
    // The stream ends with a request that closes the connection, even one that was served:
    // HTTP/1.0 with a length gives one element although a whole request follows it.
    ASSERT_EQ(stream.size(), tc.closes ? 1u : 2u);
    if (!tc.closes) {
      EXPECT_EQ(stream[1].target, "/smuggled");
    }
  }
}

TEST_F(ListenerTest, TrailerFieldsAreNotHeaderFields) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(BuildRequest("POST", "/fields", {"Transfer-Encoding: chunked"},
                                    "1\r\na\r\n0\r\nX-Trailer: 1\r\n\r\n")));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // The handler writes a space after each name, which explains the one at the end. X-Trailer would
  // appear here if trailer fields were merged into the header.
  EXPECT_EQ(res->body, "Host Transfer-Encoding ");
}

TEST_F(ListenerTest, TrailerSectionOverTheHeaderLimitIsRefused) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // 1,200,000 bytes are more than the 1,048,576 of 1 MiB. The body itself is just abc, so the 431
  // can only come from the trailer section. The handler is not called, although all the data of
  // the body had arrived.
  const std::string trailer = "X-Big: " + std::string(1'200'000, 't') + "\r\n\r\n";
  (void)c->Send(
      BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n" + trailer));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 431);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ListenerTest, ChunkedBodyOverTheLimitIsRefused) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // Sixteen chunks of 64 KiB make exactly 1 MiB and the seventeenth goes past it, to 1,114,112
  // bytes. A chunked request declares no total, so the limit has to be applied to the sum as the
  // chunks come in.
  std::string chunk(64 * 1024, 'z');
  std::string req = BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"});
  char size_line[16];
  // Chunk sizes are written in hexadecimal: 65536 becomes "10000", which with the line break and
  // the terminating null takes 8 of the 16 bytes.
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
  // An escape such as %zz gets a request refused with 400 when it stands in the path. In the query
  // it is handed on unchanged, and the handler sees the raw text.
  auto res = support::RoundTrip(listener_->Port(), BuildRequest("GET", "/echo?a=%zz&b;c"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "GET|/echo|a=%zz&b;c|0|");
}

TEST_F(ListenerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  // The scheme and the authority are cut off the target, so the handler sees the same path and
  // query as for "/echo?q=1".
  auto res = support::RoundTrip(listener_->Port(), BuildRequest("GET", "http://h:1/echo?q=1"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "GET|/echo|q=1|0|");
}

TEST_F(ListenerTest, ChunkedBodiesAreReassembled) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // The chunks of 3 and 2 bytes join to abcde, and the extension after the second size is dropped.
  ASSERT_FALSE(c->Send(BuildRequest("POST", "/echo", {"Transfer-Encoding: chunked"},
                                    "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n")));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "POST|/echo||-1|abcde");
  EXPECT_FALSE(res->Header("Connection"));  // the connection stays usable
  // Shows that the last chunk and the empty line after it were consumed. Left in the buffer, they
  // would be read as the start of this request.
  ASSERT_FALSE(c->Send(BuildRequest("GET", "/echo")));
  auto next = c->ReadResponse();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->body, "GET|/echo||0|");
}

// Here the head is sound and the fault appears only in the body, so the handler is called and gets
// the error from ReadAll. The connection must close afterwards, because nobody can tell where the
// next request would begin.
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
    // Closes the sending direction alone: the server sees the end of the input, while the answer
    // can still be read. The bad chunk size needs no such end, since "zz" is wrong as soon as it
    // is read.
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
  // The body is held back until the interim answer is here. A server that waited for the body
  // first would send nothing, and this read would fail.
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
  // The client has to be told that this answers a HEAD. Otherwise it would wait for the 14 bytes
  // that Content-Length announces for "HEAD|/echo||0|" and take them from the answer to the GET.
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
  // Both limits are 600 ms and run side by side, so the two waits together should take little more
  // than one of them. The bound of 3 s leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(handler_.calls.load(), 0);
}

// A client that sends requests and never reads the answers holds one answer in flight, not all of
// them: the next request is read only once the answer before it is out. The write time limit
// then ends the connection, and other clients are served meanwhile.
TEST_F(ListenerTest, ClientThatNeverReadsIsCutOffByTheWriteLimit) {
  auto stuck = Dial();
  ASSERT_TRUE(stuck);
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += BuildRequest("GET", "/big");  // 32 MiB of answers
  ASSERT_FALSE(stuck->Send(burst));
  // At more than twice the limit, the blocked write has run out by the time the other client asks.
  std::this_thread::sleep_for(1500ms);  // the write limit of this listener is 600 ms
  auto other = support::RoundTrip(listener_->Port(), BuildRequest("GET", "/echo"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->body, "GET|/echo||0|");
  // What reached the client before the cut is far less than the answers it asked for.
  size_t received = stuck->Pending().size();
  // Drains what had already been sent when the connection was cut. The read fails at the first
  // answer that is incomplete, and that ends the loop.
  while (true) {
    auto res = stuck->ReadResponse(2s);
    if (!res.ok()) break;
    received += res->body.size();
  }
  // 8 MiB would be two whole answers of the eight requested. The handler count below makes the
  // same point from the other side: the later requests were not even computed.
  EXPECT_LT(received, size_t{8} << 20);
  EXPECT_LT(handler_.calls.load(), 8);
}

// With the memory budget spent, a connection that needs more buffer is refused with 503, while
// ordinary requests on other connections are served, and the memory comes back once the large
// request is done.
TEST(ListenerBudget, RequestsBeyondTheBudgetAreRefused) {
  EchoHandler handler;
  ListenerOptions options;
  options.threads = 2;
  // 384 KiB have room for one request of 200 KiB beside small ones, but not for two, which would
  // need 400 KiB.
  options.memory_budget = 384 << 10;
  auto l = Listener::Listen(0, handler, options);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::unique_ptr<Listener> listener = std::move(*l);
  std::thread serving([&] { listener->Serve(); });
  // Polls for up to 5 s, 500 times 10 ms, because the server counts the bytes on its own threads
  // some time after Send returns. The value is read once more at the end, so running out of time
  // gives false.
  auto wait_buffered = [&](size_t at_least) {
    for (int i = 0; i < 500 && listener->BufferedBytes() < at_least; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return listener->BufferedBytes() >= at_least;
  };
  const std::string body(200 << 10, 'b');
  const std::string large_post = BuildRequest("POST", "/echo", {}, body);
  // BuildRequest writes a head whose size the test does not know, so it is found by subtraction.
  // It is needed to cut the request at a certain point within the body.
  const size_t head = large_post.size() - body.size();

  // A slow sender holds a body of 200 KiB, two thirds of it sent.
  auto slow = RawHttpConnection::Dial(listener->Port());
  ASSERT_TRUE(slow.ok());
  ASSERT_FALSE((*slow)->Send(std::string_view(large_post).substr(0, head + (140 << 10))));
  // The next request may go out only when the budget really is in use; sent earlier, it could find
  // enough memory left and be served.
  ASSERT_TRUE(wait_buffered(140 << 10));

  // Another one's header block would take the read buffer past what is left.
  auto refused = support::RoundTrip(
      listener->Port(), BuildRequest("GET", "/echo", {"X-Big: " + std::string(200 << 10, 'a')}));
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Connection"), "close");

  // Being refused is a matter of how much a request needs: this one fits into what is left while
  // the slow sender still holds its share.
  auto small = support::RoundTrip(listener->Port(), BuildRequest("POST", "/echo", {}, "tiny"));
  ASSERT_TRUE(small.ok()) << small.error().Text();
  EXPECT_EQ(small->body, "POST|/echo||4|tiny");

  ASSERT_FALSE((*slow)->Send(std::string_view(large_post).substr(head + (140 << 10))));
  auto served = (*slow)->ReadResponse();
  ASSERT_TRUE(served.ok()) << served.error().Text();
  // The prefix has 19 characters and the body 204,800, so 204,819 bytes are expected.
  EXPECT_EQ(served->body.size(), std::string("POST|/echo||204800|").size() + body.size());
  // A second request of the same size succeeds only if the first one has given its memory back,
  // since both together are over the budget.
  auto again = support::RoundTrip(listener->Port(), large_post);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->status, 200);

  listener->Stop();
  serving.join();
}

TEST_F(ListenerTest, ServesIPv4AndIPv6Peers) {
  auto v4 = support::RoundTrip(listener_->Port(), BuildRequest("GET", "/echo"));
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_EQ(v4->body, "GET|/echo||0|");
  auto c = RawHttpConnection::Dial(listener_->Port(), "::1");
  // A machine without IPv6 cannot be held to this half of the test. The IPv4 half has been checked
  // by then.
  if (!c.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << c.error().Text();
  ASSERT_FALSE((*c)->Send(BuildRequest("GET", "/echo")));
  auto v6 = (*c)->ReadResponse();
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ(v6->body, "GET|/echo||0|");
}

TEST_F(ListenerTest, SecondListenerOnTheSamePortFails) {
  EchoHandler other;
  // The failure must come from Listen itself, before any Serve, so that a program learns at its
  // start that the port is taken.
  auto again = Listener::Listen(listener_->Port(), other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "listen tcp :" + std::to_string(listener_->Port()) + ": bind: address already in use");
}

TEST(Listen, PortOutOfRangeIsRefusedBeforeBinding) {
  EchoHandler handler;
  // The values lie just below and just above the range, and the third is 4294967376. Cut down to
  // 32 bits, that one would become the valid port 80, so the range has to be checked on the full
  // 64-bit number.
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
    // Here Stop comes before Serve and must not be forgotten: if it only affected a Serve already
    // running, the call after it would block the test for good.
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
  // Three of the ten declared bytes are sent, so the server is left waiting for the rest of a body
  // when Stop arrives.
  ASSERT_FALSE((*half)->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  // Both were accepted once a later connection is answered: connections are accepted in order.
  auto res = support::RoundTrip(listener->Port(), BuildRequest("GET", "/echo"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  listener->Stop();
  // The listener may be destroyed only when Serve has returned, so the join has to stand between
  // Stop and reset.
  serving.join();
  listener.reset();
  EXPECT_TRUE((*idle)->WaitClosed(5s));
  EXPECT_TRUE((*half)->WaitClosed(5s));
  // The one call is the complete GET. The half-sent request was dropped without being handed to
  // the handler.
  EXPECT_EQ(handler.calls.load(), 1);
}

// Answers /lengthy, which it calls lengthy, only once /quick has been answered; /quick at once.
class GatedHandler final : public rest::HTTPHandler {
 public:
  // This answer decides where ServeHTTP runs: on a lengthy thread for /lengthy, on the worker for
  // everything else.
  bool Lengthy(const rest::Request& r) const override { return r.path == "/lengthy"; }
  // The wait for quick_answered turns a wrong placement into a hang. Run on the single worker,
  // /lengthy would keep /quick from ever being answered, and the flag would stay false.
  void ServeHTTP(rest::ResponseWriter& w, const rest::Request& r) const override {
    if (r.path == "/lengthy") {
      lengthy_started.store(true);
      while (!quick_answered.load()) std::this_thread::yield();
    }
    (void)w.Write(std::string(r.path));
  }
  // Mutable because the const ServeHTTP sets it. The other flag is merely read there and is set by
  // the test.
  mutable std::atomic<bool> lengthy_started{false};
  std::atomic<bool> quick_answered{false};
};

// A lengthy request is answered off the worker: while it computes, the worker's other connection
// is served, and the lengthy answer then goes out on its own connection as any other.
TEST(ListenerLengthy, ALengthyAnswerHoldsUpNoOtherConnection) {
  GatedHandler handler;
  ListenerOptions options;
  // With one worker, both connections are bound to share it, which is the situation the test is
  // about.
  options.threads = 1;
  options.lengthy_threads = 1;
  auto l = Listener::Listen(0, handler, options);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::unique_ptr<Listener> listener = std::move(*l);
  std::thread serving([&] { listener->Serve(); });

  auto lengthy = RawHttpConnection::Dial(listener->Port());
  ASSERT_TRUE(lengthy.ok());
  ASSERT_FALSE((*lengthy)->Send(BuildRequest("GET", "/lengthy")));
  while (!handler.lengthy_started.load()) std::this_thread::yield();
  // Sent only once /lengthy is known to be computing; otherwise /quick could be finished first and
  // prove nothing.
  auto quick = support::RoundTrip(listener->Port(), BuildRequest("GET", "/quick"));
  ASSERT_TRUE(quick.ok()) << quick.error().Text();
  EXPECT_EQ(quick->body, "/quick");
  handler.quick_answered.store(true);
  auto answer = (*lengthy)->ReadResponse();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "/lengthy");
  // The connection goes on after a lengthy answer.
  ASSERT_FALSE((*lengthy)->Send(BuildRequest("GET", "/quick")));
  auto next = (*lengthy)->ReadResponse();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->body, "/quick");

  // A lengthy request still computing when the listener stops finishes before it is destroyed.
  handler.lengthy_started.store(false);
  // Both flags are reset while no request is being handled. A lengthy_started left at true would
  // end the wait below at once, and a quick_answered left at true would let the second /lengthy
  // finish before Stop.
  handler.quick_answered.store(false);
  ASSERT_FALSE((*lengthy)->Send(BuildRequest("GET", "/lengthy")));
  while (!handler.lengthy_started.load()) std::this_thread::yield();
  listener->Stop();
  // Returns while /lengthy is still waiting for its flag, so Serve does not wait for lengthy
  // answers; the destructor does.
  serving.join();
  // The flag is set from another thread because reset blocks until the lengthy request is done.
  // Set on this thread after the reset, it would come too late and both would wait forever.
  std::thread release([&] { handler.quick_answered.store(true); });
  listener.reset();
  release.join();
  EXPECT_TRUE((*lengthy)->WaitClosed(5s));
}

}  // namespace
}  // namespace velmora::transport
