#include "internal/pkg/grib/decode/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gribgen.h"

namespace velmora::grib::decode {
namespace {

namespace fs = std::filesystem;

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "decoder-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of two small u and v messages with the given reference time.
  std::string WriteFile(const std::string& name, core::TimePoint reference) {
    std::string bytes;
    for (int64_t number : {2, 3}) {
      support::GribField f;
      f.number = number;
      f.reference = reference;
      f.ni = 16;
      f.nj = 8;
      f.values = support::WindLikeValues(128, static_cast<uint32_t>(number));
      auto b = support::EncodeWithEccodes(f, support::GribPacking::kSimple);
      EXPECT_TRUE(b.ok()) << b.error().Text();
      if (b.ok()) bytes += *b;
    }
    const std::string path = dir_ + "/" + name;
    EXPECT_FALSE(support::WriteFileBytes(path, bytes));
    return path;
  }

  std::string dir_;
};

TEST_F(DecoderTest, ReadsTheReferenceTimeOfEveryMessage) {
  const core::TimePoint run = support::kFixtureReference - std::chrono::hours(30);
  const std::string path = WriteFile("f", run);
  auto reader = MessageReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  int messages = 0;
  for (;;) {
    auto next = reader->Next();
    ASSERT_TRUE(next.ok()) << next.error().Text();
    if (!next->has_value()) break;
    EXPECT_EQ((*next)->reference, run);
    ++messages;
  }
  EXPECT_EQ(messages, 2);
  auto first = FirstReferenceTime(path);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, run);

  ASSERT_FALSE(support::WriteFileBytes(dir_ + "/empty", ""));
  auto empty = FirstReferenceTime(dir_ + "/empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "forecast file " + dir_ + "/empty holds no GRIB message");
}

TEST_F(DecoderTest, ReadersOnManyThreadsAtOnce) {
  // ecCodes keeps the state of multi-field reading in one list per context, which it does not
  // guard; readers on several threads (downloads checking their files, assemblies of two cubes)
  // must not corrupt it. A sanitizer build shows the damage (lost list entries, use after free).
  std::vector<std::string> paths;
  for (int i = 0; i < 32; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    paths.push_back(WriteFile(name, support::kFixtureReference));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::string& path = paths[static_cast<size_t>((t * 7 + round) % 32)];
        auto reader = MessageReader::Open(path);
        if (!reader.ok()) {
          ++wrong;
          continue;
        }
        int messages = 0;
        for (;;) {
          auto next = reader->Next();
          if (!next.ok()) {
            ++wrong;
            break;
          }
          if (!next->has_value()) break;
          ++messages;
        }
        if (messages != 2) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora::grib::decode

namespace velmora::grib::decode {
namespace {

// A v wind at 5 hPa that ecCodes 2.28 wrote itself (complex packing with spatial differencing,
// from the benchmark's generated cycle) whose group lengths add up to 66 values more than it
// packs; ecCodes trips one of its own checks decoding it, and without a handler for failed checks
// aborts the process. It must fail its file as an error instead, and is now refused before
// ecCodes unpacks it.
TEST(DecoderCheckTest, AMessageThatFailsAnEccodesCheckIsAnError) {
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string path =
      std::string(source) +
      "/internal/pkg/grib/decode/testdata/complex-packing-ecCodes-cannot-read.grib2";
  auto reader = MessageReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  auto message = reader->Next();
  ASSERT_TRUE(message.ok()) << message.error().Text();
  ASSERT_TRUE(message->has_value());
  std::vector<double> values((*message)->count);
  auto decoded = (*message)->Decode(values.data(), values.size());
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().Text().find("message 1: decode values: complex packing: group "
                                        "lengths add up to more than the 259920 values packed"),
            std::string::npos)
      << decoded.error().Text();
}

}  // namespace
}  // namespace velmora::grib::decode
