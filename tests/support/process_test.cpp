// A child's sanitizer report written to standard error reaches the build's report folder.

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  const char* outer = std::getenv("VELMORA_SANITIZER_REPORTS");
  const std::string saved = outer != nullptr ? outer : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir reports;
    ASSERT_FALSE(reports.path().empty());
    ASSERT_EQ(setenv("VELMORA_SANITIZER_REPORTS", reports.path().c_str(), 1), 0);
    {
      ProcessOptions options;
      options.path = "/bin/sh";
      options.args = {"-c", std::string("printf '%s' \"$0\" >&2; echo after"), c.output};
      auto p = Process::Start(std::move(options));
      ASSERT_TRUE(p.ok()) << p.error().Text();
      ASSERT_EQ((*p)->WaitExit(10s), ExitStatus::Exited(0));
    }
    std::string copied = ReportsIn(reports.path());
    if (c.copied) {
      // The whole output, so that what led up to the report is there too.
      EXPECT_NE(copied.find(c.output), std::string::npos) << copied;
      EXPECT_NE(copied.find("after\n"), std::string::npos) << copied;
    } else {
      EXPECT_EQ(copied, "");
    }
  }
  if (outer != nullptr) {
    setenv("VELMORA_SANITIZER_REPORTS", saved.c_str(), 1);
  } else {
    unsetenv("VELMORA_SANITIZER_REPORTS");
  }
}

}  // namespace
}  // namespace velmora::support
