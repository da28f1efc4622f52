// The reference is Boost.Stacktrace over one libbacktrace state that reads every module, as the
// rest of the process configures it.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC

#include "pkg/logger/detail/symbolizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::logger::detail {
namespace {

struct Address {
  std::string where;
  uintptr_t pc;  // inside an instruction
};

std::vector<Address> Stack(const std::string& where) {
  const void* pcs[64];
  const size_t n = boost::stacktrace::safe_dump_to(0, pcs, sizeof pcs);
  std::vector<Address> out;
  for (size_t i = 0; i < n && pcs[i] != nullptr; ++i) {
    out.push_back({where + " #" + std::to_string(i), reinterpret_cast<uintptr_t>(pcs[i]) - 1});
  }
  return out;
}

std::vector<Address>* sorted_stack = nullptr;

int CompareRecordingStack(const void* a, const void* b) {
  if (sorted_stack->empty()) *sorted_stack = Stack("qsort comparator");
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Addresses of the kinds a log entry's stack holds: the program's own frames down to the C
// library's start, C library frames between two of the program's (a qsort comparator), the
// frames that start a thread (the C++ library's, without a symbol, and the C library's), a
// library's exported function, and an address that no module holds.
std::vector<Address> Addresses() {
  std::vector<Address> all = Stack("test body");
  std::vector<Address> in_qsort;
  sorted_stack = &in_qsort;
  int values[] = {3, 1, 2};
  qsort(values, 3, sizeof values[0], CompareRecordingStack);
  all.insert(all.end(), in_qsort.begin(), in_qsort.end());
  std::vector<Address> in_thread;
  std::thread([&in_thread] { in_thread = Stack("thread"); }).join();
  all.insert(all.end(), in_thread.begin(), in_thread.end());
  all.push_back({"exported", reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "qsort")) + 1});
  static int not_code = 0;
  all.push_back({"data", reinterpret_cast<uintptr_t>(&not_code)});
  return all;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(SymbolizerTest, ReadsExactlyWhatBoostStacktraceReads) {
  const std::vector<Address> addresses = Addresses();
  ASSERT_GT(addresses.size(), 8u);
  Symbolizer symbolizer;
  size_t with_line = 0;
  size_t descriptors = 0;
  for (int round = 0; round < 2; ++round) {
    // The second round reads every module again after giving everything back.
    for (const Address& a : addresses) {
      const boost::stacktrace::frame want(reinterpret_cast<const void*>(a.pc));
      const SourceFrame got = symbolizer.Symbolize(a.pc);
      EXPECT_EQ(got.function, want.name()) << a.where;
      EXPECT_EQ(got.file, want.source_file()) << a.where;
      EXPECT_EQ(got.line, want.source_line()) << a.where;
      with_line += round == 0 && got.line != 0;
    }
    EXPECT_GT(symbolizer.MappedBytes(), 0u);
    symbolizer.Release();
    EXPECT_EQ(symbolizer.MappedBytes(), 0u);
    // Reading modules again and again must not pile up open files.
    if (round == 0) {
      descriptors = OpenDescriptors();
    } else {
      EXPECT_EQ(OpenDescriptors(), descriptors);
    }
  }
  EXPECT_GE(with_line, 2u) << "the program's frames have lines";
}

}  // namespace
}  // namespace velmora::logger::detail
