/*
 * Checks the client against servers started by RedisServer, comparing its answers with what the
 * server itself reports through Command. Tests on the RedisTest fixture share one server, get a
 * new client each and keep apart by key name. Tests that need a password, count connections, or
 * kill or pause the server start one of their own. Time limits are checked with a lower and an
 * upper bound where the wait must run its full length, and with an upper bound alone where it must
 * be cut short.
 */
#include "pkg/redis/redis.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/redis/detail/script.h"
#include "tests/support/redis_server.h"

namespace velmora::redis {
namespace {

using namespace std::chrono_literals;
using support::RedisServer;

// 2'700'000 ms, the figure the PTTL checks below start from. Long enough that no lock taken with
// it expires during a test.
constexpr core::Duration kLockTTL = 45min;

Config ConfigFor(const RedisServer& server, int64_t db = 0) {
  return Config{server.host(), server.port(), server.password(), db};
}

// Returns null after a failed connection, because ASSERT_* cannot be used in a function that
// returns a value. Callers must check the pointer before using it.
std::unique_ptr<Client> MustConnect(const Config& cfg) {
  core::Result<std::unique_ptr<Client>> client = Client::New(cfg);
  EXPECT_TRUE(client.ok()) << client.error().Text();
  return client.ok() ? std::move(client).value() : nullptr;
}

// A socket that completes TCP handshakes (through its backlog) but never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the kernel picks a free one and getsockname reads it back. If
    // any step fails, port_ stays 0, which the test checks for.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One server shared by the tests that leave it running; each test uses keys of its own.
class RedisTest : public ::testing::Test {
 protected:
  // Held as a raw pointer and deleted in TearDownTestSuite, so the server stops with the suite and
  // not during static destruction. A failed start leaves null, which SetUp reports.
  static void SetUpTestSuite() { server_ = RedisServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so bodies may use server_ and client_
  // unchecked. The new client per test lets one test close its own without harming the others.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = MustConnect(ConfigFor(*server_));
    ASSERT_NE(client_, nullptr);
  }
  // Built from the running test's name, for example "test:GetAndSet". Names are unique within the
  // fixture, so a lock left behind by one test cannot block another.
  std::string Key() const {
    return std::string("test:") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static RedisServer* server_;
  std::unique_ptr<Client> client_;
};
RedisServer* RedisTest::server_ = nullptr;

// Reads the key from the server's side to see both halves of the lock: a token of the right shape
// and an expiry set along with it.
TEST_F(RedisTest, LockOnFreeKeyStoresTokenWithExpiryAndReleaseDeletesIt) {
  core::Result<ReleaseFunc> release = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(release.ok()) << release.error().Text();

  RedisServer::Reply token = server_->Command({"GET", Key()});
  ASSERT_EQ(token.type, "string");
  EXPECT_EQ(token.str.size(), 22u);
  EXPECT_EQ(token.str.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  RedisServer::Reply pttl = server_->Command({"PTTL", Key()});
  ASSERT_EQ(pttl.type, "integer");
  // The remaining time can only have shrunk since the lock was taken; the lower bound leaves five
  // seconds for a slow machine.
  EXPECT_LE(pttl.integer, 2'700'000);
  EXPECT_GT(pttl.integer, 2'700'000 - 5'000);

  (*release)(core::Background());
  EXPECT_EQ(server_->Command({"EXISTS", Key()}).integer, 0);
}

TEST_F(RedisTest, HeldKeyIsRefusedAtOnce) {
  core::Result<ReleaseFunc> first = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // Kept to show that the refused attempt does not replace the holder's token.
  const std::string holder = server_->Command({"GET", Key()}).str;

  // The lock is not re-entrant: the same client is refused like any other.
  core::Result<ReleaseFunc> second = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ErrLockHeld());
  EXPECT_EQ(server_->Command({"GET", Key()}).str, holder);

  (*first)(core::Background());
  // Succeeds only if the release really freed the key.
  core::Result<ReleaseFunc> third = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  (*third)(core::Background());
}

// More threads than the pool's default of ten connections, so some attempts may also wait for a
// slot. One must win and the other 15 must get ErrLockHeld().
TEST_F(RedisTest, ConcurrentAttemptsFromManyThreadsAdmitExactlyOneHolder) {
  constexpr int kThreads = 16;
  std::atomic<int> winners{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      core::Result<ReleaseFunc> r = client_->Lock(core::Background(), Key(), kLockTTL);
      if (r.ok()) {
        ++winners;
      } else if (r.error() == ErrLockHeld()) {
        ++conflicts;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
}

TEST_F(RedisTest, ReleaseAfterExpiryLeavesTheNextHolderAlone) {
  // A deadline of its own: without one the attempt would be bounded by the 50 ms lifetime, which
  // a loaded machine can exceed.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  core::Result<ReleaseFunc> stale = client_->Lock(ctx, Key(), 50ms);
  cancel();
  ASSERT_TRUE(stale.ok()) << stale.error().Text();
  // Polls for about two seconds at most, 200 rounds of 10 ms, instead of trusting one fixed sleep
  // to outlast the expiry.
  for (int i = 0; i < 200 && server_->Command({"EXISTS", Key()}).integer == 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server_->Command({"EXISTS", Key()}).integer, 0) << "the lock never expired";

  core::Result<ReleaseFunc> current = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(current.ok()) << current.error().Text();
  // The second lock has a new token, so the stale release finds a different value under the key
  // and must delete nothing.
  const std::string holder = server_->Command({"GET", Key()}).str;

  (*stale)(core::Background());
  EXPECT_EQ(server_->Command({"GET", Key()}).str, holder);
  // A positive PTTL shows that the stale release did not strip the expiry either.
  EXPECT_GT(server_->Command({"PTTL", Key()}).integer, 0);

  (*current)(core::Background());
  EXPECT_EQ(server_->Command({"EXISTS", Key()}).integer, 0);
}

// Tries a release with a cancelled context and one with a deadline already past. Neither may reach
// the key, and neither has a way to report its failure.
TEST_F(RedisTest, ReleaseWithEndedContextLeavesKeyToExpire) {
  core::Result<ReleaseFunc> release = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(release.ok()) << release.error().Text();
  const std::string holder = server_->Command({"GET", Key()}).str;

  auto [cancelled, cancel] = core::WithCancel(core::Background());
  cancel();
  (*release)(cancelled);
  auto [expired, cancel_expired] =
      core::WithDeadline(core::Background(), core::SystemClock().Now() - 1s);
  (*release)(expired);
  cancel_expired();

  EXPECT_EQ(server_->Command({"GET", Key()}).str, holder);
  // Still close to the full 2'700'000 ms, with 100 seconds of slack, so the key keeps the expiry
  // it was given.
  EXPECT_GT(server_->Command({"PTTL", Key()}).integer, 2'600'000);
}

TEST_F(RedisTest, LockWithEndedContextFailsWithTheContextsError) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  core::Result<ReleaseFunc> r = client_->Lock(ctx, Key(), kLockTTL);
  ASSERT_FALSE(r.ok());
  // Compared with the error itself, not its text: Lock must pass the context's error on unwrapped.
  EXPECT_EQ(r.error(), core::ErrCanceled());
  // Nothing may have been written by an attempt that reported failure.
  EXPECT_EQ(server_->Command({"EXISTS", Key()}).integer, 0);
}

TEST_F(RedisTest, ScriptsAreSentByDigestAndResentAfterTheServerForgetsThem) {
  for (const detail::Script* script : {&detail::kLockScript, &detail::kUnlockScript}) {
    // A wrong digest constant would go unnoticed in the other tests, because the fallback to EVAL
    // would still give the right result at the price of a second round trip.
    RedisServer::Reply sha = server_->Command({"SCRIPT", "LOAD", std::string(script->source)});
    EXPECT_EQ(sha.str, script->sha1);
  }
  // The loop above has just loaded both scripts, so without this flush the lock would not meet
  // NOSCRIPT.
  ASSERT_EQ(server_->Command({"SCRIPT", "FLUSH"}).type, "status");
  core::Result<ReleaseFunc> release = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(release.ok()) << release.error().Text();
  // Locking cached its script again; this flush puts the release on the same fallback path.
  ASSERT_EQ(server_->Command({"SCRIPT", "FLUSH"}).type, "status");
  (*release)(core::Background());
  EXPECT_EQ(server_->Command({"EXISTS", Key()}).integer, 0);
}

TEST_F(RedisTest, GetAndSet) {
  // The explicit length keeps the bytes after the embedded NUL. With CR, LF and 0xff in it, the
  // value shows that nothing on the way treats it as text or as a line.
  const std::string binary("a\0b\r\n\xff", 6);
  ASSERT_FALSE(client_->Set(Key() + ":plain", binary, 0s));
  ASSERT_FALSE(client_->Set(Key() + ":ttl", "x", 1500ms));

  core::Result<std::string> got = client_->Get(Key() + ":plain");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, binary);
  // PTTL answers -1 for a key that exists without an expiry, which is what a ttl of zero asks for.
  EXPECT_EQ(server_->Command({"PTTL", Key() + ":plain"}).integer, -1);
  const int64_t pttl = server_->Command({"PTTL", Key() + ":ttl"}).integer;
  EXPECT_LE(pttl, 1500);
  EXPECT_GT(pttl, 0);

  core::Result<std::string> missing = client_->Get(Key() + ":missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ErrNil());

  // A server refusal is an error with the server's text, not a miss.
  ASSERT_EQ(server_->Command({"LPUSH", Key() + ":list", "x"}).type, "integer");
  core::Result<std::string> wrong = client_->Get(Key() + ":list");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Text().find("WRONGTYPE"), std::string::npos) << wrong.error().Text();
}

// Runs 24 threads over the pool's default limit of ten connections, so callers have to wait for
// each other. Each thread reads back its own writes, and the server's count then shows that the
// limit held.
TEST(RedisPool, ManyThreadsShareABoundedSetOfConnections) {
  std::unique_ptr<RedisServer> server = RedisServer::Start();
  ASSERT_NE(server, nullptr);
  std::unique_ptr<Client> client = MustConnect(ConfigFor(*server));
  ASSERT_NE(client, nullptr);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 24; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        // Distinct for every write, as i stays below 1000: thread 3 in round 7 stores "3007". An
        // answer handed to the wrong caller therefore shows up as a mismatch.
        const std::string value = std::to_string(t * 1000 + i);
        if (client->Set(key, value, 1min)) ++failures;
        core::Result<std::string> got = client->Get(key);
        if (!got.ok() || *got != value) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Ten pooled connections at most, plus the one that asks.
  const std::string info = server->Command({"INFO", "clients"}).str;
  const size_t at = info.find("connected_clients:");
  ASSERT_NE(at, std::string::npos) << info;
  // 18 is the length of "connected_clients:"; stoi stops at the line end after the number.
  EXPECT_LE(std::stoi(info.substr(at + 18)), 11) << info;
}

TEST_F(RedisTest, CloseRefusesLaterCommands) {
  core::Result<ReleaseFunc> release = client_->Lock(core::Background(), Key(), kLockTTL);
  ASSERT_TRUE(release.ok()) << release.error().Text();
  // An Error converts to true when it holds a failure, so the first Close must succeed and the
  // second must not.
  EXPECT_FALSE(client_->Close());
  EXPECT_TRUE(client_->Close());

  core::Result<ReleaseFunc> again = client_->Lock(core::Background(), Key() + ":2", kLockTTL);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ErrClosed());
  EXPECT_EQ(client_->Get(Key()).error(), ErrClosed());
  // A release after Close (or after the client is gone) is harmless and leaves the key to expire.
  client_.reset();
  (*release)(core::Background());
  // The release still owned the pool, but the closed pool refused its command.
  EXPECT_EQ(server_->Command({"EXISTS", Key()}).integer, 1);
}

TEST(RedisConnect, PasswordAndDatabase) {
  std::unique_ptr<RedisServer> server = RedisServer::Start({.password = "s3cret-Pa55"});
  ASSERT_NE(server, nullptr);

  std::unique_ptr<Client> client = MustConnect(ConfigFor(*server, 3));
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(client->Set("k", "in db 3", 0s));
  // Reading the key in both databases shows that the client selected number 3 and did not merely
  // store somewhere.
  EXPECT_EQ(server->Command({"GET", "k"}, 3).str, "in db 3");
  EXPECT_EQ(server->Command({"GET", "k"}, 0).type, "nil");
}

// Each case breaks the connection at a different step, from the port check and the dial to AUTH
// and SELECT. The message must start with the common prefix and the cause.
TEST(RedisConnect, FailuresNameTheCauseButNeverThePassword) {
  const std::string password = "s3cret-Pa55";
  std::unique_ptr<RedisServer> with_password = RedisServer::Start({.password = password});
  std::unique_ptr<RedisServer> without_password = RedisServer::Start();
  ASSERT_NE(with_password, nullptr);
  ASSERT_NE(without_password, nullptr);
  const int closed_port = support::FreeLoopbackPort();

  struct Case {
    std::string name;
    Config cfg;
    std::string want_prefix;
  };
  const std::string local = "127.0.0.1";
  const Case cases[] = {
      {"wrong password",
       {local, with_password->port(), "not-" + password, 0},
       "failed to connect to redis: WRONGPASS"},
      {"password missing",
       {local, with_password->port(), "", 0},
       "failed to connect to redis: NOAUTH"},
      {"password the server does not expect",
       {local, without_password->port(), password, 0},
       "failed to connect to redis: ERR AUTH"},
      {"database out of range",
       {local, without_password->port(), "", 99},
       "failed to connect to redis: ERR DB index is out of range"},
      {"nothing listening",
       {local, closed_port, password, 0},
       "failed to connect to redis: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connection refused"},
      {"invalid port",
       {local, 70000, password, 0},
       "failed to connect to redis: dial tcp 127.0.0.1:70000: invalid port"},
  };
  for (const Case& c : cases) {
    core::Result<std::unique_ptr<Client>> client = Client::New(c.cfg);
    ASSERT_FALSE(client.ok()) << c.name;
    const std::string text = client.error().Text();
    // With a start position of 0, rfind matches only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(text.find(password), std::string::npos) << c.name << ": " << text;
    // The cause is kept.
    EXPECT_FALSE(client.error().get()->Causes().empty()) << c.name;
  }
}

// The handshake succeeds, so the wait is for an answer and not for the connection.
TEST(RedisConnect, ServerThatNeverAnswersFailsAfterFiveSeconds) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  core::Result<std::unique_ptr<Client>> client =
      Client::New(Config{"127.0.0.1", silent.port(), "", 0});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "failed to connect to redis: context deadline exceeded");
  EXPECT_TRUE(core::Is(client.error(), core::ErrDeadlineExceeded()));
  // The lower bound leaves a little room for timer differences. The upper one is below ten
  // seconds, so two full limits in a row would fail.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
}

TEST(RedisFailure, UnreachableServerGivesTheDialError) {
  std::unique_ptr<RedisServer> server = RedisServer::Start();
  ASSERT_NE(server, nullptr);
  std::unique_ptr<Client> client = MustConnect(ConfigFor(*server));
  ASSERT_NE(client, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  server->Kill();

  // The first round starts with the pooled connection that died with the server, the second with
  // nothing to reuse. Both must end in a fresh dial and its error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    core::Result<ReleaseFunc> r = client->Lock(core::Background(), "grib-dl", kLockTTL);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "dial tcp " + address + ": connection refused");
  }
}

// Overlaps four waits on a paused server: two that run into the command limit, one ended by a
// deadline and one by cancellation. It then resumes the server to see that the pool still pairs
// commands with their own answers.
TEST(RedisFailure, HungServerIsBoundedByDeadlineCancellationAndTheCommandLimit) {
  std::unique_ptr<RedisServer> server = RedisServer::Start();
  ASSERT_NE(server, nullptr);
  std::unique_ptr<Client> client = MustConnect(ConfigFor(*server));
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(client->Set("before", "pause", 0s));
  server->Pause();

  // No deadline: the 5-second limit of the connection ends both waits (run side by side).
  auto timed = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
  };
  const auto start = std::chrono::steady_clock::now();
  // The async policy starts the call at once on a thread of its own; a deferred one would begin
  // only at get(), and the two waits would add up.
  auto lock = std::async(std::launch::async, [&] {
    return client->Lock(core::Background(), "grib-dl", kLockTTL).error();
  });
  auto get = std::async(std::launch::async, [&] { return client->Get("before").error(); });

  // A deadline shorter than the limit wins.
  auto [short_ctx, cancel_short] = core::WithTimeout(core::Background(), 200ms);
  core::Result<ReleaseFunc> by_deadline = client->Lock(short_ctx, "other", kLockTTL);
  cancel_short();
  ASSERT_FALSE(by_deadline.ok());
  EXPECT_EQ(by_deadline.error().Text(), "context deadline exceeded");
  // Measured from the common start and still well under five seconds, so the deadline and not the
  // command limit ended this wait.
  EXPECT_LT(timed(start), 3s);

  // Cancellation wakes the wait at once.
  auto [cancel_ctx, cancel] = core::WithCancel(core::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  core::Result<ReleaseFunc> by_cancel = client->Lock(cancel_ctx, "other", kLockTTL);
  // Joined before the assertions, since leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(by_cancel.ok());
  EXPECT_EQ(by_cancel.error(), core::ErrCanceled());
  EXPECT_LT(timed(start), 3s);

  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  // Blocks until the limit has passed, so the time checks must come after both results. Lock's own
  // deadline is 45 minutes away here, which is why the text is an i/o timeout and not the
  // context's error.
  const core::Error lock_err = lock.get();
  EXPECT_EQ(lock_err.Text(), "read tcp " + address + ": i/o timeout");
  EXPECT_EQ(get.get().Text(), "read tcp " + address + ": i/o timeout");
  EXPECT_GE(timed(start), 4900ms);
  EXPECT_LT(timed(start), 9s);

  // The abandoned commands' answers arrive once the server resumes; a connection that still
  // expected them would hand them to the next command. Those connections are gone.
  server->Resume();
  ASSERT_FALSE(client->Set("after", "resume", 0s));
  // The two keys hold different values, so a late answer to the abandoned GET of "before" would be
  // recognised here as "pause".
  core::Result<std::string> after = client->Get("after");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, "resume");
  core::Result<std::string> before = client->Get("before");
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(*before, "pause");
}

}  // namespace
}  // namespace velmora::redis
