// Hostile and broken clients against the real velmora-api process, through real sockets: request
// smuggling attempts, thousands of idle connections, slow senders by the hundred, heads, trailers
// and bodies over the limits, a long pipelined burst and a client that never reads its answers.
// After each, the process still answers an ordinary request, and its resident memory stays under
// a ceiling that the request buffers of a few hundred slow senders would break.
//
// One process serves the whole suite (SuiteApi: a private redis-server, no scheduler, a free
// port).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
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

// Resident memory the service may use under any of these tests. It idles at a few tens of
// megabytes; the request buffers it may hold are bounded by a 64 MiB budget (plus 32 KiB for each
// connection that is reading a request). Without that bound the slow senders below alone hold
// some 300 MB.
constexpr long kRssCeilingKiB = 200 * 1024;

// AddressSanitizer keeps freed memory in quarantine, so under it the resident memory says nothing
// about the service's buffers. The tests are built with the executable's flags.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

const std::string kPrediction = "/api/v1/prediction";
// Read as a request of its own, these bytes would be answered 405.
const std::string kSmuggled = "GET /api/v1/prediction HTTP/1.1\r\nHost: x\r\n\r\n";

// Raises the soft limit of open files to at least want (within the hard limit); the limit after.
rlim_t RaiseOpenFiles(rlim_t want) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    (void)getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// A socket that only connects; the test decides what, if anything, to send.
class RawSocket {
 public:
  static std::unique_ptr<RawSocket> Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return std::unique_ptr<RawSocket>(new RawSocket(fd));
  }
  ~RawSocket() { close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Sends what the kernel takes without waiting; the bytes sent.
  size_t SendSome(std::string_view bytes) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Sends all of bytes, waiting at most timeout in all; false when the peer stopped taking them.
  bool SendAll(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  int fd_;
};

class AbuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RaiseOpenFiles(4096);
    suite_ = new SuiteApi("velmora-abuse");
    port_ = suite_->port();
  }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override {
    ASSERT_NE(suite_->redis(), nullptr) << "redis-server did not start";
    ASSERT_NE(suite_->api(), nullptr);
  }
  // Every test ends with the service still serving and within its memory.
  void TearDown() override {
    if (suite_->api() == nullptr) return;
    ExpectServing();
    const long rss = RssKiB();
    RecordProperty("vm_rss_kib", std::to_string(rss));
    EXPECT_GT(rss, 0);
    if (kMemoryIsMeasured) {
      EXPECT_LT(rss, kRssCeilingKiB);
    }
  }

  // The service's resident memory now, from /proc; 0 when it cannot be read.
  static long RssKiB() {
    std::ifstream status("/proc/" + std::to_string(suite_->api()->pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 16, '\n');
    }
    return 0;
  }

  // An ordinary request on a fresh connection is answered.
  static void ExpectServing() {
    auto res = RoundTrip(port_, BuildRequest("POST", kPrediction));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 501);
  }

  static SuiteApi* suite_;
  static int port_;  // the suite's, for brevity
};

SuiteApi* AbuseTest::suite_ = nullptr;
int AbuseTest::port_ = 0;

// The framing rows that matter most for smuggling (the listener's own tests go through all of
// them): each request is followed by the bytes of a second one, which is answered only where the
// first was framed soundly.
TEST_F(AbuseTest, SmuggledRequestsAreNeverAnswered) {
  auto post = [](const std::vector<std::string>& fields, const std::string& body,
                 std::string_view version = "HTTP/1.1") {
    std::string out = "POST " + kPrediction + " " + std::string(version) + "\r\nHost: x\r\n";
    for (const std::string& f : fields) out += f + "\r\n";
    return out + "\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool closes;  // otherwise the second request is answered 405
  };
  const std::string json = "Content-Type: application/json";
  const Case cases[] = {
      {"length", post({json, "Content-Length: 2"}, "{}" + kSmuggled), 501, false},
      {"chunked", post({json, "Transfer-Encoding: chunked"}, "2\r\n{}\r\n0\r\n\r\n" + kSmuggled),
       501, false},
      {"gzip beside a length",
       post({"Transfer-Encoding: gzip", "Content-Length: 2"}, "{}" + kSmuggled), 400, true},
      {"length beside chunked",
       post({"Content-Length: 5", "Transfer-Encoding: chunked"}, "0\r\n\r\n" + kSmuggled), 400,
       true},
      {"xchunked", post({"Transfer-Encoding: xchunked"}, kSmuggled), 400, true},
      {"chunked twice", post({"Transfer-Encoding: chunked, chunked"}, "0\r\n\r\n" + kSmuggled), 400,
       true},
      {"non-ASCII space after chunked",
       post({"Transfer-Encoding: chunked\xc2\xa0"}, "0\r\n\r\n" + kSmuggled), 400, true},
      {"gzip before chunked", post({"Transfer-Encoding: gzip, chunked"}, "0\r\n\r\n" + kSmuggled),
       501, true},
      {"HTTP/1.0 chunked",
       post({"Transfer-Encoding: chunked"}, "0\r\n\r\n" + kSmuggled, "HTTP/1.0"), 400, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RawHttpConnection::Dial(port_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Send(tc.request));
    auto res = (*c)->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (tc.closes) {
      // Refused by the HTTP layer itself, not by the API.
      EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->Header("Connection"), "close");
      EXPECT_TRUE((*c)->WaitClosed());
    } else {
      // The API read the body; what followed it is the next request.
      EXPECT_EQ(res->body, "{\"message\":\"not implemented\",\"details\":\"please wait\"}");
      auto second = (*c)->ReadResponse();
      ASSERT_TRUE(second.ok()) << second.error().Text();
      EXPECT_EQ(second->status, 405);
    }
  }
}

TEST_F(AbuseTest, TwoThousandIdleConnectionsDoNotStopTheService) {
  constexpr size_t kIdle = 2000;
  if (RaiseOpenFiles(kIdle + 256) < kIdle + 256) {
    GTEST_SKIP() << "the open-file limit does not allow " << kIdle << " connections";
  }
  const long before = RssKiB();
  auto first = RawHttpConnection::Dial(port_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (size_t i = 2; i < kIdle; ++i) {
    auto s = RawSocket::Connect(port_);
    ASSERT_NE(s, nullptr) << "connection " << i;
    idle.push_back(std::move(s));
  }
  auto last = RawHttpConnection::Dial(port_);
  ASSERT_TRUE(last.ok()) << last.error().Text();
  for (int i = 0; i < 20; ++i) ExpectServing();
  const long held = RssKiB();
  // The first and the last of them are still open and served.
  for (auto* c : {first->get(), last->get()}) {
    ASSERT_FALSE(c->Send(BuildRequest("POST", kPrediction)));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 501);
  }
  std::cout << "VmRSS " << before << " KiB before, " << held << " KiB with " << kIdle
            << " idle connections\n";
}

TEST_F(AbuseTest, SlowSenderIsServedWhileOthersAre) {
  const std::string request =
      BuildRequest("POST", kPrediction, {"Content-Type: application/json"}, "{}");
  auto slow = RawHttpConnection::Dial(port_);
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  const size_t pieces = 25;
  const size_t step = (request.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < request.size(); at += step) {
    ASSERT_FALSE((*slow)->Send(std::string_view(request).substr(at, step)));
    if (at / step % 5 == 0) ExpectServing();
    std::this_thread::sleep_for(40ms);
  }
  auto res = (*slow)->ReadResponse();
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 501);
}

TEST_F(AbuseTest, HeadsTrailersAndBodiesOverTheLimits) {
  auto chunks = [](size_t total) {
    std::string body;
    const std::string chunk(64 << 10, 'z');
    for (size_t sent = 0; sent < total; sent += chunk.size()) body += "10000\r\n" + chunk + "\r\n";
    return body + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header block",
       BuildRequest("POST", kPrediction, {"X-Big: " + std::string(1100 << 10, 'h')}), 431},
      {"trailer section",
       BuildRequest("POST", kPrediction, {"Transfer-Encoding: chunked"},
                    "2\r\n{}\r\n0\r\nX-Big: " + std::string(1'200'000, 't') + "\r\n\r\n"),
       431},
      {"declared body", BuildRequest("POST", kPrediction, {"Content-Length: 2000000"}), 413},
      {"chunked body",
       BuildRequest("POST", kPrediction, {"Transfer-Encoding: chunked"}, chunks(1100 << 10)), 413},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RawHttpConnection::Dial(port_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    (void)(*c)->Send(tc.request);  // the server may stop reading once it has refused
    auto res = (*c)->ReadResponse();
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE((*c)->WaitClosed());
  }
}

TEST_F(AbuseTest, PipelinedBurstIsAnsweredInOrder) {
  constexpr int kRequests = 1000;
  std::string burst;
  std::vector<int> want;
  for (int i = 0; i < kRequests; ++i) {
    switch (i % 3) {
      case 0:
        burst += BuildRequest("POST", kPrediction);
        want.push_back(501);
        break;
      case 1:
        burst += BuildRequest("GET", kPrediction);
        want.push_back(405);
        break;
      default:
        burst += BuildRequest("POST", "/elsewhere");
        want.push_back(404);
    }
  }
  auto c = RawHttpConnection::Dial(port_);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::thread sender([&] { (void)(*c)->Send(burst); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto res = (*c)->ReadResponse();
    if (!res.ok()) {
      ADD_FAILURE() << "answer " << answered << ": " << res.error().Text();
      break;
    }
    if (res->status != want[answered]) {
      ADD_FAILURE() << "answer " << answered << " is " << res->status;
      break;
    }
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

// A client that sends request after request and never reads: the service reads the next request
// only once the answer before it is out, so what it holds for this client is one answer and a
// buffer of requests, however much the client sends. (The write time limit ends such a client
// after 30 s; the listener's own tests show that with a shorter limit.)
TEST_F(AbuseTest, ClientThatNeverReadsHoldsNoMoreThanItsConnection) {
  auto stuck = RawSocket::Connect(port_);
  ASSERT_NE(stuck, nullptr);
  const std::string request = BuildRequest("GET", kPrediction);  // 405: no log lines
  std::string batch;
  for (int i = 0; i < 256; ++i) batch += request;
  // Sends until the service takes nothing more for half a second.
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  while (std::chrono::steady_clock::now() - progress < 500ms &&
         std::chrono::steady_clock::now() - start < 20s) {
    if (const size_t n = stuck->SendSome(batch); n > 0) {
      sent += n;
      progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GE(std::chrono::steady_clock::now() - progress, 500ms) << "the service kept reading";
  std::cout << "the service took " << sent / request.size()
            << " requests from a client that never reads, then stopped reading\n";
  for (int i = 0; i < 10; ++i) ExpectServing();
}

// Three hundred slow senders each send most of a 1 MiB header block and hold it. Those that find
// the memory budget spent are refused with 503; ordinary requests are answered throughout, and the
// service's memory stays far below what three hundred such buffers would take.
TEST_F(AbuseTest, HundredsOfSlowSendersStayWithinTheMemoryBudget) {
  constexpr int kSenders = 300;
  if (RaiseOpenFiles(kSenders + 256) < kSenders + 256) {
    GTEST_SKIP() << "the open-file limit does not allow " << kSenders << " connections";
  }
  const long before = RssKiB();
  const std::string head =
      "POST " + kPrediction + " HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1'000'000, 's');
  std::vector<std::unique_ptr<RawSocket>> senders;
  for (int i = 0; i < kSenders; ++i) {
    auto s = RawSocket::Connect(port_);
    ASSERT_NE(s, nullptr) << "sender " << i;
    // Refused senders are drained by the service, so their sends complete as well.
    EXPECT_TRUE(s->SendAll(head, 10s)) << "sender " << i;
    senders.push_back(std::move(s));
    if (i % 50 == 0) ExpectServing();
  }
  std::this_thread::sleep_for(200ms);  // the last bytes are read
  ExpectServing();
  const long held = RssKiB();
  std::cout << "VmRSS " << before << " KiB before, " << held << " KiB while " << kSenders
            << " slow senders hold up to 1 MB of header each\n";
  if (kMemoryIsMeasured) {
    EXPECT_LT(held, kRssCeilingKiB);
  }
}

}  // namespace
}  // namespace velmora::e2e
