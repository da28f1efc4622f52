#include "pkg/httpclient/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/mirror.h"

namespace velmora::httpclient {
namespace {

using namespace std::chrono_literals;
using support::Mirror;
using support::MirrorFault;

constexpr char kName[] = "gfs.t12z.pgrb2.0p50.f006";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-httpclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Bytes that are not all alike, so that a reordered or duplicated chunk shows.
    content_.resize(300 * 1024);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(dir_ + "/" + kName, std::ios::binary) << content_;
    mirror_ = Mirror::Start(dir_);
    ASSERT_NE(mirror_, nullptr);
    url_ = mirror_->BaseURL() + "/gfs.20250622/12/atmos/" + kName;
  }
  void TearDown() override {
    mirror_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Outcome {
    core::Result<Status> result = core::New("not run");
    std::string body;
    int accept_calls = 0;
  };
  Outcome Fetch(const Client& client, const core::Context& ctx, const std::string& url,
                bool want = true) {
    Outcome out;
    out.result = client.Get(
        ctx, url,
        [&](const Status&) {
          ++out.accept_calls;
          return want;
        },
        [&](std::string_view chunk) {
          out.body.append(chunk);
          return core::Error();
        });
    return out;
  }

  std::string dir_;
  std::string content_;
  std::unique_ptr<Mirror> mirror_;
  std::string url_;
};

TEST_F(ClientTest, DeliversTheWholeBodyOfA200) {
  Client client({.Timeout = 10s});
  Outcome out = Fetch(client, core::Background(), url_);
  ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
  EXPECT_EQ(out.result->Code, 200);
  EXPECT_EQ(out.result->Line, "200 OK");
  EXPECT_EQ(out.accept_calls, 1);
  EXPECT_EQ(out.body, content_);

  // The next request to the same server goes over the same kept-alive connection.
  Outcome again = Fetch(client, core::Background(), url_);
  ASSERT_TRUE(again.result.ok()) << again.result.error().Text();
  EXPECT_EQ(again.body, content_);
  EXPECT_EQ(mirror_->ConnectionCount(), 1u);
}

TEST_F(ClientTest, ReportsTheStatusLineAsReceivedAndSkipsDeclinedBodies) {
  struct Case {
    int status;
    std::string reason;
    std::string want_line;
  };
  const Case cases[] = {
      {404, "", "404 Not Found"},
      {206, "", "206 Partial Content"},
      {503, "Slow Down Please", "503 Slow Down Please"},
      {500, "", "500 Internal Server Error"},
  };
  Client client({.Timeout = 10s});
  for (const Case& c : cases) {
    mirror_->SetFault(kName, MirrorFault::WithStatus(c.status, c.reason));
    Outcome out = Fetch(client, core::Background(), url_, /*want=*/false);
    ASSERT_TRUE(out.result.ok()) << c.status << ": " << out.result.error().Text();
    EXPECT_EQ(out.result->Code, c.status);
    EXPECT_EQ(out.result->Line, c.want_line);
    EXPECT_EQ(out.accept_calls, 1);
    EXPECT_EQ(out.body, "") << "a declined body reached the sink";
  }
  // A declined 200 ends the transfer too: the connection is not left reading a large body.
  mirror_->ClearFaults();
  Outcome out = Fetch(client, core::Background(), url_, /*want=*/false);
  ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
  EXPECT_EQ(out.result->Code, 200);
  EXPECT_EQ(out.body, "");
}

TEST_F(ClientTest, FollowsUpToTenRedirectsAndJudgesTheFinalAnswer) {
  Client client({.Timeout = 10s});
  for (int hops : {1, 10}) {
    mirror_->SetFault(kName, MirrorFault::Redirected(hops));
    mirror_->ResetLog();
    Outcome out = Fetch(client, core::Background(), url_);
    ASSERT_TRUE(out.result.ok()) << hops << ": " << out.result.error().Text();
    EXPECT_EQ(out.result->Line, "200 OK");
    EXPECT_EQ(out.accept_calls, 1);
    // The redirect answers' own bodies are not part of the file.
    EXPECT_EQ(out.body, content_);
    EXPECT_EQ(mirror_->RequestCount(), static_cast<size_t>(hops + 1));
  }
  MirrorFault lost = MirrorFault::Redirected(2);
  lost.Status = 404;
  mirror_->SetFault(kName, lost);
  Outcome missing = Fetch(client, core::Background(), url_, /*want=*/false);
  ASSERT_TRUE(missing.result.ok());
  EXPECT_EQ(missing.result->Line, "404 Not Found");

  mirror_->SetFault(kName, MirrorFault::Redirected(11));
  Outcome out = Fetch(client, core::Background(), url_);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.accept_calls, 0);
  EXPECT_TRUE(out.result.error().Text().starts_with("Get \"" + url_ + "\": "))
      << out.result.error().Text();
}

TEST_F(ClientTest, FailsOnBrokenTransfers) {
  struct Case {
    const char* what;
    MirrorFault fault;
  };
  const Case cases[] = {
      {"body cut short", MirrorFault::Truncated(100 * 1024)},
      {"body cut short at once", MirrorFault::Truncated(0)},
      {"connection dropped", MirrorFault::Dropped()},
      {"body slower than the time limit", MirrorFault::Slow(50ms, 16 * 1024)},
  };
  Client client({.Timeout = 300ms});
  for (const Case& c : cases) {
    mirror_->SetFault(kName, c.fault);
    Outcome out = Fetch(client, core::Background(), url_);
    ASSERT_FALSE(out.result.ok()) << c.what;
    EXPECT_TRUE(out.result.error().Text().starts_with("Get \"" + url_ + "\": "))
        << c.what << ": " << out.result.error().Text();
    EXPECT_LT(out.body.size(), content_.size()) << c.what;
  }
}

TEST_F(ClientTest, ConnectionRefusedIsAnError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(mirror_->port()) + "/x";
  mirror_.reset();  // nothing listens on the port any more
  Client client({.Timeout = 5s});
  Outcome out = Fetch(client, core::Background(), url);
  ASSERT_FALSE(out.result.ok());
  EXPECT_TRUE(out.result.error().Text().starts_with("Get \"" + url + "\": "));
}

TEST_F(ClientTest, ADoneContextSendsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  Client client({.Timeout = 5s});
  Outcome out = Fetch(client, ctx, url_);
  ASSERT_FALSE(out.result.ok());
  EXPECT_TRUE(core::Is(out.result.error(), core::ErrCanceled()));
  EXPECT_EQ(out.result.error().Text(), "Get \"" + url_ + "\": context canceled");
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

TEST_F(ClientTest, CancellationAbortsARunningTransferAtOnce) {
  // The body would take about 30 s to arrive; no per-request limit applies.
  mirror_->SetFault(kName, MirrorFault::Slow(100ms, 1024));
  Client client({});
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::atomic<bool> started{false};
  std::thread canceller([&, cancel = cancel] {
    while (!started.load()) std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto result = client.Get(
      ctx, url_, [](const Status&) { return true; },
      [&](std::string_view) {
        started.store(true);
        return core::Error();
      });
  const auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled())) << result.error().Text();
  EXPECT_LT(took, 10s);
}

TEST_F(ClientTest, AContextDeadlineEndsTheTransfer) {
  mirror_->SetFault(kName, MirrorFault::Slow(100ms, 1024));
  Client client({});
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 200ms);
  Outcome out = Fetch(client, ctx, url_);
  cancel();
  ASSERT_FALSE(out.result.ok());
  EXPECT_TRUE(core::Is(out.result.error(), core::ErrDeadlineExceeded()))
      << out.result.error().Text();
}

TEST_F(ClientTest, ASinkErrorAbortsAndIsReturnedUnchanged) {
  Client client({.Timeout = 10s});
  const core::Error stop = core::New("disk on fire");
  size_t received = 0;
  auto result = client.Get(
      core::Background(), url_, [](const Status&) { return true; },
      [&](std::string_view chunk) {
        received += chunk.size();
        return stop;
      });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), stop);
  EXPECT_LT(received, content_.size());
}

TEST_F(ClientTest, WriteToWritesEveryByteAndReportsFailures) {
  Client client({.Timeout = 10s});
  const std::string path = dir_ + "/copy";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto result = client.Get(
      core::Background(), url_, [](const Status&) { return true; }, WriteTo(fd, path));
  close(fd);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  result = client.Get(
      core::Background(), url_, [](const Status&) { return true; }, WriteTo(full, "/dev/full"));
  close(full);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "write /dev/full: no space left on device");
}

TEST_F(ClientTest, ErrorsMaskAPasswordInTheAddress) {
  mirror_->SetFault(kName, MirrorFault::Dropped());
  const std::string url = "http://reader:s3cret@127.0.0.1:" + std::to_string(mirror_->port()) +
                          "/pub/data/nccf/com/gfs/prod/gfs.20250622/12/atmos/" + kName;
  Client client({.Timeout = 5s});
  Outcome out = Fetch(client, core::Background(), url);
  ASSERT_FALSE(out.result.ok());
  const std::string text = out.result.error().Text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("reader:xxxxx@127.0.0.1"), std::string::npos) << text;
}

// A TLS server on a loopback port whose certificate is self-signed but otherwise right for
// 127.0.0.1: only the missing trust can make a client refuse it.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    pkey_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, pkey_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert_, san, -1);
      X509_EXTENSION_free(san);
    }
    X509_sign(cert_, pkey_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, pkey_);

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        handshakes_.fetch_add(1);
        static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      }
      SSL_free(ssl);
      close(conn);
    });
  }
  ~SelfSignedServer() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept that never got a client
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(pkey_);
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  EVP_PKEY* pkey_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

TEST(ClientTLSTest, RefusesAPeerItCannotVerify) {
  SelfSignedServer server;
  Client client({.Timeout = 5s});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  bool body_seen = false;
  auto result = client.Get(
      core::Background(), url, [](const Status&) { return true; },
      [&](std::string_view) {
        body_seen = true;
        return core::Error();
      });
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("certificate"), std::string::npos) << result.error().Text();
  EXPECT_FALSE(body_seen);
  EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(ClientTest, SendsHeaderLinesOfItsOwnAndShowsTheAnswersHeaders) {
  Client client({.Timeout = 10s});
  // Two redirects first: the line goes with every hop, and only the final answer's head is shown.
  mirror_->SetFault(kName, MirrorFault::Redirected(2));
  std::string body;
  auto status = client.Get(
      core::Background(), url_, {"Range: bytes=10-19"}, [](const Status&) { return true; },
      [&](std::string_view chunk) {
        body.append(chunk);
        return core::Error();
      });
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Code, 206);
  EXPECT_EQ(body, content_.substr(10, 10));
  EXPECT_EQ(status->Header("Content-Range"), "bytes 10-19/" + std::to_string(content_.size()));
  EXPECT_EQ(status->Header("content-length"), "10");
  EXPECT_EQ(status->Header("location"), std::nullopt);
  EXPECT_EQ(status->Header("X-Missing"), std::nullopt);
  EXPECT_EQ(mirror_->RangeHeaders(), std::vector<std::string>(3, "bytes=10-19"));

  // The plain Get sends none.
  mirror_->ClearFaults();
  mirror_->ResetLog();
  Outcome plain = Fetch(client, core::Background(), url_);
  ASSERT_TRUE(plain.result.ok());
  EXPECT_EQ(plain.result->Code, 200);
  EXPECT_EQ(mirror_->RangeHeaders(), std::vector<std::string>{""});
  EXPECT_EQ(plain.result->Header("content-length"), std::to_string(content_.size()));
}

TEST_F(ClientTest, RefusesMalformedHeaderLinesBeforeSendingAnything) {
  Client client({.Timeout = 10s});
  for (const char* line : {"no colon", ": empty name", "Range: bytes=0-1\r\nX-Injected: 1"}) {
    auto status = client.Get(
        core::Background(), url_, {line}, [](const Status&) { return true; },
        [](std::string_view) { return core::Error(); });
    ASSERT_FALSE(status.ok()) << line;
    EXPECT_TRUE(status.error().Text().starts_with("Get \"" + url_ + "\": malformed header line"))
        << status.error().Text();
  }
  EXPECT_EQ(mirror_->RequestCount(), 0u);
}

}  // namespace
}  // namespace velmora::httpclient
