// A child's sanitizer report written to standard error reaches the build's report folder.

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::support {
namespace {

using namespace std::chrono_literals;

std::string ReportsIn(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// Points VELMORA_SANITIZER_REPORTS at dir for its life, then puts back what the test run had.
class ScopedReportFolder {
 public:
  explicit ScopedReportFolder(const std::string& dir) {
    const char* outer = std::getenv("VELMORA_SANITIZER_REPORTS");
    had_ = outer != nullptr;
    if (had_) saved_ = outer;
    ok_ = setenv("VELMORA_SANITIZER_REPORTS", dir.c_str(), 1) == 0;
  }
  ScopedReportFolder(const ScopedReportFolder&) = delete;
  ScopedReportFolder& operator=(const ScopedReportFolder&) = delete;
  ~ScopedReportFolder() {
    if (had_) {
      setenv("VELMORA_SANITIZER_REPORTS", saved_.c_str(), 1);
    } else {
      unsetenv("VELMORA_SANITIZER_REPORTS");
    }
  }
  bool ok() const { return ok_; }

 private:
  bool had_ = false;
  bool ok_ = false;
  std::string saved_;
};

TEST(ProcessTest, ChildSanitizerReportsAreCopiedIntoTheReportFolder) {
  struct Case {
    const char* output;  // what the child writes to standard error
    bool copied;
  };
  const Case cases[] = {
      {"a.cpp:3:7: runtime error: signed integer overflow\n", true},
      {"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n", true},
      {"==12==ERROR: LeakSanitizer: detected memory leaks\n", true},
      {"WARNING: ThreadSanitizer: data race (pid=12)\n", true},
      // A log line that merely mentions the words is the service's, not a report.
      {"{\"msg\":\"a.cpp:3:7: runtime error: quoted\"}\n", false},
      {"all well\n", false},
  };
  // A child whose lines are not kept (a soak's) still leaves its report and what follows it.
  for (bool keep : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.output) + (keep ? "" : ", lines not kept"));
      TempDir reports;
      ASSERT_FALSE(reports.path().empty());
      ScopedReportFolder folder(reports.path());
      ASSERT_TRUE(folder.ok());
      {
        ProcessOptions options;
        options.path = "/bin/sh";
        options.args = {"-c", std::string("echo before; printf '%s' \"$0\" >&2; echo after"),
                        c.output};
        options.keep_lines = keep;
        auto p = Process::Start(std::move(options));
        ASSERT_TRUE(p.ok()) << p.error().Text();
        ASSERT_EQ((*p)->WaitExit(10s), ExitStatus::Exited(0));
      }
      std::string copied = ReportsIn(reports.path());
      if (c.copied) {
        // The whole output when it is kept, so that what led up to the report is there too.
        EXPECT_EQ(copied.find("before\n") != std::string::npos, keep) << copied;
        EXPECT_NE(copied.find(c.output), std::string::npos) << copied;
        EXPECT_NE(copied.find("after\n"), std::string::npos) << copied;
      } else {
        EXPECT_EQ(copied, "");
      }
    }
  }
}

TEST(ProcessTest, LinesReachTheCallbackAndAreKeptOnlyWhenAsked) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    std::vector<std::string> seen;
    std::vector<std::string> messages;  // "msg" of each JSON line, "-" for the others
    ProcessOptions options;
    options.path = "/bin/sh";
    options.args = {"-c", "echo plain; echo '{\"msg\":\"hello\"}'; echo '[1]' >&2"};
    options.keep_lines = keep;
    options.on_line = [&](const std::string& line, const JsonValue* json) {
      seen.push_back(line);
      messages.push_back(json != nullptr ? json->StringAt("msg") : "-");
    };
    auto p = Process::Start(std::move(options));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ((*p)->WaitExit(10s), ExitStatus::Exited(0));
    EXPECT_EQ(seen, (std::vector<std::string>{"plain", "{\"msg\":\"hello\"}", "[1]"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"-", "hello", "-"}));
    EXPECT_EQ((*p)->Lines().size(), keep ? 3u : 0u);
    EXPECT_EQ((*p)->LinesWithMessage("hello").size(), keep ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmora::support
