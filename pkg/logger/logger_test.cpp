/*
 * Checks a Logger by the exact bytes it writes: the tests log through it into an in-memory file, a
 * pipe or /dev/full, then compare the text with the JSON lines expected. The LoggerTest fixture
 * holds one capture for log lines, one for the logger's own failure reports and a fake clock, and
 * Make wires all three into a Logger, so that time stands still until a test moves it. Tests that
 * need another descriptor or a fresh logger fill in Options themselves. Sampling is on by default,
 * so a test that repeats a message must either expect dropped lines or turn it off. Some tests
 * also compare source line numbers, which ties them to the layout of the code.
 */
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace velmora::logger {
namespace {

using namespace std::chrono_literals;

// An in-memory file that the logger writes to and the test reads back.
class Capture {
 public:
  Capture() : fd_(memfd_create("log", MFD_CLOEXEC)) {}
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int fd() const { return fd_; }

  // Reads with pread at an offset of its own, which leaves the descriptor's file offset where the
  // logger's last write put it. A test can therefore read midway and go on logging without
  // overwriting earlier lines.
  std::string Text() const {
    std::string out;
    char buf[1 << 16];
    off_t at = 0;
    // Ends at 0 (end of file) and also at -1, so a failed read yields the text gathered so far.
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

  // Splits the text at line feeds and drops them: "a\nb\n" gives "a" and "b" with start ending at
  // 4, the size of the text. A last piece without a line feed is left out of the result and fails
  // the expectation below. Empty output gives no lines and passes.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
    return lines;
  }

 private:
  int fd_;
};

// The JSON string value under key in line, still escaped, or "" when absent.
std::string RawString(const std::string& line, const std::string& key) {
  // The pattern includes the quote that opens the value, so a number or bool under the same key
  // does not match. Nor does a key quoted inside a string value, because its quotes are escaped
  // there.
  const std::string open = "\"" + key + "\":\"";
  size_t at = line.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  // An escape is stepped over as a pair, so that an escaped quote does not end the value. In a\"b"
  // the steps are 1, 2 and 1, which stop at the last quote.
  size_t end = at;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  return line.substr(at, end - at);
}

class LoggerTest : public testing::Test {
 protected:
  // The quarter second is exact in binary and prints as .25. It also puts the start of a sampling
  // window off the whole second, which the window test relies on.
  static constexpr core::TimePoint kStart{1'700'000'000s + 250ms};

  // Overwrites fd, error_fd and clock whatever the caller put there, and keeps the other options.
  // The logger works on descriptors and a clock that belong to the fixture, so it must not outlive
  // the test.
  Logger Make(Options options = {}) {
    options.fd = out_.fd();
    options.error_fd = err_.fd();
    options.clock = &clock_;
    core::Result<Logger> made = Logger::New(std::move(options));
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return *made;
  }

  // For tests that repeat one message and need a line for each call.
  Logger MakeUnsampled() {
    Options options;
    options.sampling = false;
    return Make(std::move(options));
  }

  Capture out_, err_;
  core::FakeClock clock_{kStart};
};

TEST_F(LoggerTest, LineHasFixedKeysThenChildThenEntryFields) {
  // The parent is a temporary that is gone before the child logs, so the child has to work without
  // it.
  Logger child = Make().With({String("operationId", "PerformPrediction"), Int("attempt", 2)});
  // Names the line where the Info call starts, which is the one the caller key must show. The two
  // statements have to stay on adjacent lines.
  const int line = __LINE__ + 1;
  child.Info("service started successfully",
             {String("grib_dir", "/tmp/grib"), Int("grib_ttl", 86400),
              Bool("scheduler_enabled", true), Duration("grib_update_interval", 6h)});

  // Comparing the whole text pins the key order and the number formats, for instance 6h as 21600
  // seconds, and shows that nothing else was written.
  EXPECT_EQ(out_.Text(),
            "{\"level\":\"info\",\"ts\":1700000000.25,\"caller\":\"logger/logger_test.cpp:" +
                std::to_string(line) +
                "\",\"msg\":\"service started successfully\",\"operationId\":\"PerformPrediction\","
                "\"attempt\":2,\"grib_dir\":\"/tmp/grib\",\"grib_ttl\":86400,"
                "\"scheduler_enabled\":true,\"grib_update_interval\":21600}\n");
  EXPECT_EQ(err_.Text(), "");
}

// With must return a new logger and leave the one it is called on unchanged: the child's line ends
// in a, b, c in the order they were added, while the parent's ends right after msg.
TEST_F(LoggerTest, ChildrenStackTheirFieldsAndLeaveTheParentAlone) {
  Logger parent = MakeUnsampled();
  Logger child = parent.With({String("a", "1")}).With({String("b", "2")});
  child.Info("m", {String("c", "3")});
  parent.Info("m");
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("\"msg\":\"m\",\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\"msg\":\"m\"}")) << lines[1];
}

// An error with an extended rendering, as a rich error type would give.
class VerboseError : public core::ErrorNode {
 public:
  std::string Text() const override { return "short"; }
  // Differs from Text, and the field test expects it under a key of its own, errorVerbose, with
  // the line feed and tab escaped.
  std::string Verbose() const override { return "short\n\tat frame 1"; }
};

// A status record shaped like the service's own error records: a leaf whose text is its newest
// message only, the earlier messages folded into details that no log line shows.
class StatusRecord : public core::ErrorNode {
 public:
  StatusRecord(int status, std::string message, std::string details)
      : Status(status), Message(std::move(message)), Details(std::move(details)) {}
  std::string Text() const override { return Message; }

  const int Status;
  const std::string Message;
  const std::string Details;
};

// Hands the record over in a shared pointer, the form in which core::Error takes a node type of
// the test's own.
core::Error Record(int status, std::string message, std::string details) {
  return core::Error(
      std::make_shared<StatusRecord>(status, std::move(message), std::move(details)));
}

// A collection whose members include an empty one.
class Collection : public core::ErrorNode {
 public:
  explicit Collection(std::vector<core::Error> members) : members_(std::move(members)) {}
  // A fixed text unlike the members' texts, so a line that shows it cannot have got it by joining
  // them.
  std::string Text() const override { return "several"; }
  std::vector<core::Error> Causes() const override { return members_; }
  bool IsCollection() const override { return true; }

 private:
  std::vector<core::Error> members_;
};

// The field is built at the moment of logging from the err kept in the same case, so the error is
// alive during the call whether or not a Field keeps a reference to it.
struct FieldCase {
  std::string name;
  std::function<Field(const core::Error&)> field;
  std::string want;  // what follows "msg":"m" in the line
  // Cases without an error leave this out. The last case passes the empty Error on purpose and
  // expects no key at all.
  core::Error err = {};
};

TEST_F(LoggerTest, EncodesEachFieldType) {
  const core::Error boom = core::New("boom");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<FieldCase> cases = {
      {"plain string", [](auto&) { return String("k", "v"); }, R"(,"k":"v")"},
      {"quote and backslash", [](auto&) { return String("k", R"(a"b\c)"); }, R"(,"k":"a\"b\\c")"},
      {"line feed, carriage return, tab", [](auto&) { return String("k", "a\nb\rc\td"); },
       R"(,"k":"a\nb\rc\td")"},
      {"other control bytes",
       [](auto&) { return String("k", std::string_view("\x00\x01\x1f\x1b", 4)); },
       R"(,"k":"\u0000\u0001\u001f\u001b")"},
      {"DEL and HTML characters as they are", [](auto&) { return String("k", "\x7f<>&'"); },
       ",\"k\":\"\x7f<>&'\""},
      {"non-ASCII as it is", [](auto&) { return String("k", "µs 10° 日本 🎈 \xef\xbf\xbd"); },
       ",\"k\":\"µs 10° 日本 🎈 \xef\xbf\xbd\""},
      {"invalid bytes",
       [](auto&) {
         // The literal is split because a hex escape takes in as many hex digits as follow, and b
         // is one: "\xffb" would be read as a single escape.
         return String("k",
                       "a\xff"
                       "b\x80");
       },
       R"(,"k":"a\ufffdb\ufffd")"},
      {"truncated sequence", [](auto&) { return String("k", "\xe6\x97"); },
       R"(,"k":"\ufffd\ufffd")"},
      {"overlong form", [](auto&) { return String("k", "\xc0\xaf"); }, R"(,"k":"\ufffd\ufffd")"},
      {"surrogate", [](auto&) { return String("k", "\xed\xa0\x80"); },
       R"(,"k":"\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", [](auto&) { return String("k", "\xf4\x90\x80\x80"); },
       R"(,"k":"\ufffd\ufffd\ufffd\ufffd")"},
      {"escaped key", [](auto&) { return String("k\"\n", "v"); }, R"(,"k\"\n":"v")"},
      {"empty string", [](auto&) { return String("k", ""); }, R"(,"k":"")"},
      {"int", [](auto&) { return Int("k", -42); }, R"(,"k":-42)"},
      {"int min", [](auto&) { return Int("k", std::numeric_limits<int64_t>::min()); },
       R"(,"k":-9223372036854775808)"},
      {"bool true", [](auto&) { return Bool("k", true); }, R"(,"k":true)"},
      {"bool false", [](auto&) { return Bool("k", false); }, R"(,"k":false)"},
      {"duration 6h", [](auto&) { return Duration("k", 6h); }, R"(,"k":21600)"},
      {"duration 45m", [](auto&) { return Duration("k", 45min); }, R"(,"k":2700)"},
      {"duration 30s", [](auto&) { return Duration("k", 30s); }, R"(,"k":30)"},
      {"duration 1.5s", [](auto&) { return Duration("k", 1500ms); }, R"(,"k":1.5)"},
      {"duration 1ns", [](auto&) { return Duration("k", 1ns); }, R"(,"k":0.000000001)"},
      {"duration negative", [](auto&) { return Duration("k", -250ms); }, R"(,"k":-0.25)"},
      {"duration zero", [](auto&) { return Duration("k", 0s); }, R"(,"k":0)"},
      {"float", [](auto&) { return Float64("k", 0.1); }, R"(,"k":0.1)"},
      {"float large, no exponent", [](auto&) { return Float64("k", 1e21); },
       R"(,"k":1000000000000000000000)"},
      {"float small, no exponent", [](auto&) { return Float64("k", -1.5e-7); },
       R"(,"k":-0.00000015)"},
      {"float NaN", [nan](auto&) { return Float64("k", nan); }, R"(,"k":"NaN")"},
      {"float +Inf", [inf](auto&) { return Float64("k", inf); }, R"(,"k":"+Inf")"},
      {"float -Inf", [inf](auto&) { return Float64("k", -inf); }, R"(,"k":"-Inf")"},
      {"error", [](auto& e) { return Err(e); }, R"(,"error":"boom")", boom},
      {"named error", [](auto& e) { return NamedErr("cause", e); }, R"(,"cause":"boom")", boom},
      {"wrapped chain shows its text only", [](auto& e) { return Err(e); },
       R"(,"error":"reading: boom")", core::Wrap(boom, "reading")},
      {"status record shows its newest message only", [](auto& e) { return Err(e); },
       R"(,"error":"bad status: 404 Not Found")",
       Record(500, "bad status: 404 Not Found", "failed to download GRIB data ")},
      {"collection adds Causes", [](auto& e) { return Err(e); },
       R"(,"error":"a\nb","errorCauses":[{"error":"a"},{"error":"b"}])",
       core::Join({core::New("a"), core::New("b")})},
      {"nested collection, empty members skipped", [](auto& e) { return NamedErr("e", e); },
       R"(,"e":"several","eCauses":[{"error":"a"},{"error":"b\nc","errorCauses":)"
       R"([{"error":"b"},{"error":"c"}]}])",
       core::Error(std::make_shared<Collection>(std::vector<core::Error>{
           core::New("a"), {}, core::Join({core::New("b"), core::New("c")})}))},
      {"extended rendering adds Verbose", [](auto& e) { return Err(e); },
       R"(,"error":"short","errorVerbose":"short\n\tat frame 1")",
       core::Error(std::make_shared<VerboseError>())},
      {"no error writes nothing", [](auto& e) { return Err(e); }, ""},
  };
  Logger log = MakeUnsampled();
  for (const FieldCase& c : cases) {
    // Output piles up in one capture, so the length before the call marks where this case's line
    // begins.
    const size_t before = out_.Text().size();
    log.Info("m", {c.field(c.err)});
    const std::string line = out_.Text().substr(before);
    const size_t msg = line.find("\"msg\":\"m\"");
    // Must stop the test here: npos + 9 would wrap round to 8 and compare an unrelated part of the
    // line.
    ASSERT_NE(msg, std::string::npos) << c.name << ": " << line;
    // The 9 is the length of "msg":"m" with its quotes. What remains is the field with its leading
    // comma, then the closing brace and line feed, so a field that writes nothing leaves just
    // those two.
    EXPECT_EQ(line.substr(msg + 9), c.want + "}\n") << c.name;
  }
}

// An unescaped line feed in the message would split the entry and give two lines.
TEST_F(LoggerTest, MessageIsEscapedAndStaysOnOneLine) {
  Make().Info("line one\nline \"two\"");
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(RawString(lines[0], "msg"), R"(line one\nline \"two\")");
}

// The expected digits are the fewest that read back as the same double. Near 1.7e9 neighbouring
// doubles are about 0.00000024 apart, so .123456789 shortens to .1234567. One nanosecond must come
// out as 0.000000001, not in exponent form.
TEST_F(LoggerTest, TimestampIsShortestSecondsWithoutExponent) {
  const struct {
    core::TimePoint t;
    std::string want;
  } cases[] = {
      {core::TimePoint(1'700'000'000s + 250ms), "1700000000.25"},
      {core::TimePoint(1'700'000'000'123'456'789ns), "1700000000.1234567"},
      {core::TimePoint(1'700'000'000s), "1700000000"},
      {core::TimePoint(1ns), "0.000000001"},
  };
  Logger log = MakeUnsampled();
  for (const auto& c : cases) {
    clock_.Set(c.t);
    log.Info("m");
    const std::string line = out_.Lines().back();
    // The caller key belongs to the expected text because it marks the end of the number: without
    // it "1700000000" would also match a line with 1700000000.25.
    EXPECT_TRUE(line.starts_with("{\"level\":\"info\",\"ts\":" + c.want + ",\"caller\":")) << line;
  }
}

// The first half uses the default threshold, which lets info through and stops debug. The second
// lowers it to debug.
TEST_F(LoggerTest, LevelsBelowThresholdWriteNothing) {
  Logger log = Make();
  log.Debug("job executed successfully", {String("job", "grib")});
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  log.Warn("careful");
  const std::vector<std::string> lines = out_.Lines();
  // One line in all, the warning, shows that the Debug call wrote nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("{\"level\":\"warn\",")) << lines[0];
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos) << "warn carries no stack trace";

  Options options;
  options.min_level = Level::kDebug;
  // Declared before the logger that writes to it, so it is destroyed after that logger.
  Capture debug_out;
  options.fd = debug_out.fd();
  Logger verbose = *Logger::New(options);
  verbose.Debug("shown");
  EXPECT_NE(debug_out.Text().find("{\"level\":\"debug\","), std::string::npos);

  EXPECT_FALSE(Logger::Nop().Enabled(Level::kError));
}

// Kept out of line so that it is a frame of its own above the test body.
[[gnu::noinline]] void LogErrorFromHelper(const Logger& log, int* line) {
  *line = __LINE__ + 1;
  // Has to stay directly below the assignment to *line, since the test compares the top frame's
  // line number with that value.
  log.Error("helper failed", {Err(core::New("boom"))});
  asm volatile("");  // keeps the call from becoming a tail call, which would drop this frame
}

// Expects the trace to begin at the function that called Error, followed by that function's
// caller, with no frame of the logger itself.
TEST_F(LoggerTest, ErrorCarriesStackTraceStartingAtTheCaller) {
  Logger log = MakeUnsampled();
  int helper_line = 0;
  // The second trace of the same place comes from the cache and must read the same.
  for (int i = 0; i < 2; ++i) LogErrorFromHelper(log, &helper_line);
  // The line of the loop just above, where the helper is called. It has to stay directly under the
  // loop.
  const int body_line = __LINE__ - 1;
  log.Info("no trace here");

  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].find("stacktrace"), std::string::npos);
  EXPECT_EQ(RawString(lines[1], "stacktrace"), RawString(lines[0], "stacktrace"));
  ASSERT_TRUE(lines[0].ends_with("\"}")) << lines[0];
  // The stack is the last key.
  EXPECT_NE(lines[0].find(R"("error":"boom","stacktrace":")"), std::string::npos) << lines[0];

  const std::string trace = RawString(lines[0], "stacktrace");
  std::vector<std::string> frames;
  for (size_t start = 0;;) {
    // Frames are "function\n\tfile:line", separated by "\n" (escaped in the JSON text).
    const size_t tab = trace.find("\\n\\t", start);
    // Ends the test on a malformed trace, since the loop's later searches count from tab.
    ASSERT_NE(tab, std::string::npos) << trace;
    // In the raw JSON text \n and \t are two characters each, so the file name starts at tab + 4.
    // For f\n\ta:1\ng, tab is 1, the search from 5 finds next at 8, the frame is the first 8
    // characters, and the following one starts at 10. On the last frame next is npos and substr
    // runs to the end.
    const size_t next = trace.find("\\n", tab + 4);
    frames.push_back(trace.substr(start, next - start));
    if (next == std::string::npos) break;
    start = next + 2;
  }
  ASSERT_GE(frames.size(), 2u) << trace;
  EXPECT_NE(frames[0].find("LogErrorFromHelper"), std::string::npos) << frames[0];
  EXPECT_TRUE(frames[0].ends_with("/pkg/logger/logger_test.cpp:" + std::to_string(helper_line)))
      << frames[0];
  // gtest turns a test into a class named after the suite and the test, with the body in its
  // TestBody method.
  EXPECT_NE(frames[1].find("ErrorCarriesStackTraceStartingAtTheCaller_Test::TestBody"),
            std::string::npos)
      << frames[1];
  EXPECT_TRUE(frames[1].ends_with("/pkg/logger/logger_test.cpp:" + std::to_string(body_line)))
      << frames[1];
  EXPECT_EQ(trace.find("velmora::logger::Logger::"), std::string::npos) << trace;
}

// Uses Error because info and warn entries carry no trace in the first place.
TEST_F(LoggerTest, StackTraceCanBeTurnedOff) {
  Options options;
  options.stacktrace = false;
  Make(std::move(options)).Error("failed");
  EXPECT_EQ(out_.Text().find("stacktrace"), std::string::npos);
}

// The clock stands still, so the entries of a case fall into one window. From 100 entries on, n of
// them give 100 + (n - 100) / 100 lines in whole numbers: 199 give 100, 200 give 101. The field i
// differs from call to call, yet the entries count as the same message.
TEST_F(LoggerTest, SamplingWritesFirstHundredThenEveryHundredth) {
  const struct {
    int entries;
    size_t lines;
  } cases[] = {{99, 99}, {100, 100}, {150, 100}, {199, 100}, {200, 101}, {250, 101}, {300, 102}};
  for (const auto& c : cases) {
    // A new logger and capture for each case, so that counts and lines start from zero.
    Capture out;
    Options options;
    options.fd = out.fd();
    options.clock = &clock_;
    Logger log = *Logger::New(options);
    for (int i = 0; i < c.entries; ++i) log.Info("repeated", {Int("i", i + 1)});
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), c.lines) << c.entries << " entries";
    if (c.entries >= 200) {
      // Index 100 is the 101st line, which must be the 200th entry and not the 101st.
      EXPECT_TRUE(lines[100].ends_with("\"i\":200}")) << lines[100];
    }
  }
}

// Three streams of 150 entries are each cut to 100 lines. A single shared counter would see 450
// entries and let 103 through in total.
TEST_F(LoggerTest, SamplingCountsLevelsAndMessagesApart) {
  Logger log = Make();
  for (int i = 0; i < 150; ++i) {
    log.Info("same");
    log.Error("same");
    log.Info("other");
  }
  size_t info_same = 0, error_same = 0, info_other = 0;
  for (const std::string& line : out_.Lines()) {
    const bool is_error = line.starts_with("{\"level\":\"error\"");
    const bool same = RawString(line, "msg") == "same";
    info_same += !is_error && same;
    error_same += is_error && same;
    info_other += !is_error && !same;
  }
  EXPECT_EQ(info_same, 100u);
  EXPECT_EQ(error_same, 100u);
  EXPECT_EQ(info_other, 100u);
}

TEST_F(LoggerTest, SamplingWindowLastsOneSecondFromItsFirstEntry) {
  Logger log = Make();
  // Logs one fixed message, so the bursts of this test add to the same counter.
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) log.Info("tick");
  };
  burst(150);             // window opens at .25
  clock_.Advance(800ms);  // 1.05: past a whole second of the clock, not past the window
  burst(50);
  EXPECT_EQ(out_.Lines().size(), 101u);  // the 200th
  clock_.Advance(200ms);                 // 1.25: exactly one second after the first entry
  burst(150);
  // The new window lets its own first 100 through. Had the old one gone on, these would be entries
  // 201 to 350, and the 300th alone would be written.
  EXPECT_EQ(out_.Lines().size(), 201u);
  clock_.Advance(-5s);  // a clock stepped back opens a new window too
  burst(10);
  EXPECT_EQ(out_.Lines().size(), 211u);
}

// Parent and child log 120 entries between them, of which 100 are written. With a counter each,
// both would stay at 60 and all 120 lines would appear.
TEST_F(LoggerTest, ChildrenShareTheSamplingCounters) {
  Logger parent = Make();
  Logger child = parent.With({String("operationId", "PerformPrediction")});
  for (int i = 0; i < 60; ++i) {
    parent.Info("shared");
    child.Info("shared");
  }
  EXPECT_EQ(out_.Lines().size(), 100u);
}

// With the clock fixed, the 8000 entries share one window and must give 100 + 7900 / 100 = 179
// lines. An increment lost between threads would change which entries are written, and with them
// the total.
TEST_F(LoggerTest, SamplingIsExactUnderConcurrency) {
  Logger log = Make();
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) log.Info("hot");
    });
  }
  for (std::thread& t : threads) t.join();
  // 100 first, then the 200th, ..., the 8000th.
  EXPECT_EQ(out_.Lines().size(), 100u + (kThreads * kEach - 100) / 100);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log = MakeUnsampled();
  constexpr int kThreads = 8, kEach = 200;
  // Larger than PIPE_BUF, so only whole-line writes under the lock keep lines apart.
  constexpr size_t kPayload = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&log, t] {
      // Each thread fills its payload with a letter of its own, so a piece of another thread's
      // line shows up as a wrong character.
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) log.Info("line", {Int("thread", t), String("p", payload)});
    });
  }
  for (std::thread& t : threads) t.join();

  int per_thread[kThreads] = {};
  for (const std::string& line : out_.Lines()) {
    const size_t at = line.find("\"thread\":");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    // "thread": is 9 characters long, so the digit is at + 9 and the rest of the line starts at +
    // 10. This reads a single digit, which limits kThreads to 10.
    const int t = line[at + 9] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
    const std::string tail =
        ",\"p\":\"" + std::string(kPayload, static_cast<char>('a' + t)) + "\"}";
    ASSERT_TRUE(line.starts_with("{\"level\":\"info\",\"ts\":")) << line.substr(0, 200);
    ASSERT_EQ(line.substr(at + 10), tail) << "thread " << t;
    ++per_thread[t];
  }
  // Whole lines alone are not enough: this also catches entries that were lost or written twice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kEach) << "thread " << t;
}

TEST_F(LoggerTest, FailedWriteIsReportedAndTheCallerGoesOn) {
  // /dev/full opens for writing like an ordinary file, but writes to it fail with ENOSPC. The
  // logger can thus be created, and the failure comes at the first entry.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Options options;
  options.fd = full;
  options.error_fd = err_.fd();
  Logger log = *Logger::New(options);
  log.Info("lost");
  log.Error("lost too");
  close(full);
  // One report for each lost entry, and the second shows that the logger still works after the
  // first failure.
  EXPECT_EQ(err_.Text(),
            "logger: failed to write a log entry: no space left on device\n"
            "logger: failed to write a log entry: no space left on device\n");
}

TEST_F(LoggerTest, NewRefusesAnUnusableOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nothing is opened between this close and the first New, so the number then names no open
  // descriptor.
  close(fds[1]);
  Options options;
  options.fd = fds[1];  // closed
  EXPECT_FALSE(Logger::New(options).ok());
  // This descriptor is open but cannot be written to, so checking that it exists would not be
  // enough to refuse it.
  options.fd = fds[0];  // read end
  EXPECT_FALSE(Logger::New(options).ok());
  close(fds[0]);
  EXPECT_TRUE(Logger::NewProduction().ok());
}

TEST_F(LoggerTest, FatalIsWrittenEvenWhenSampledOutAndCallsExit) {
  int exits = 0;
  Options options;
  // Stands in for ending the process, so Fatal returns here and can be called 150 times. Sampling
  // stays on, and would cut the same message to 100 lines at another level.
  options.exit = [&exits] { ++exits; };
  Logger log = Make(std::move(options));
  for (int i = 0; i < 150; ++i) log.Fatal("cannot start");
  EXPECT_EQ(exits, 150);
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), 150u);
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("{\"level\":\"fatal\",")) << line;
    // RawString gives "" for a missing key, so this asks for a trace that is present and not
    // empty.
    ASSERT_NE(RawString(line, "stacktrace"), "") << line;
  }
}

// Runs the real exit in a forked child and reads its output through a pipe. The child's status
// tells the outcomes apart: 1 when Fatal ended it, 2 when Fatal returned, 3 when no logger could
// be made.
TEST_F(LoggerTest, FatalEndsTheProcessWithStatusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Options options;
    options.fd = fds[1];
    // Failure reports go to the same pipe, so one would show up as a second line in the count
    // below.
    options.error_fd = fds[1];
    core::Result<Logger> log = Logger::New(options);
    // _exit leaves at once, without running the exit handlers and stream buffers inherited from
    // the test program.
    if (!log.ok()) _exit(3);
    const core::Error err = Record(500, "failed to parse", "configuration error ");
    log->Fatal("failed to load configuration", {Err(err)});
    _exit(2);  // not reached when Fatal ends the process
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the file.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waits after the pipe is drained, so the child cannot be stuck on a full pipe while the parent
  // waits for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.starts_with("{\"level\":\"fatal\",")) << text;
  // The stack trace follows the error directly, so neither the record's status nor its details
  // reach the line.
  EXPECT_NE(
      text.find(R"("msg":"failed to load configuration","error":"failed to parse","stacktrace":")"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("FatalEndsTheProcessWithStatusOne_Test::TestBody"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace velmora::logger
