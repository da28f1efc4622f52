#include "internal/pkg/grib/fetch/detail/byte_ranges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::grib::fetch::detail {
namespace {

TEST(ByteRangesTest, RangeHeaderListsTheRangesInOrder) {
  EXPECT_EQ(RangeHeader({{0, 99}, {200, 299}, {4000, -1}}), "Range: bytes=0-99,200-299,4000-");
  EXPECT_EQ(RangeHeader({{7, 7}}), "Range: bytes=7-7");
}

TEST(ByteRangesTest, ContentRange) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  };
  const Case cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {" bytes 10-10/*", true, 10, 10, -1},
      {"Bytes 5-9/10", true, 5, 9, 10},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 9-5/10", false, 0, 0, 0},
      {"bytes 5-10/10", false, 0, 0, 0},  // ends beyond the representation
      {"bytes 0-99", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto cr = ParseContentRange(c.value);
    ASSERT_EQ(cr.ok(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(cr.error().Text(), std::string("malformed Content-Range \"") + c.value + "\"");
      continue;
    }
    EXPECT_EQ(cr->first, c.first) << c.value;
    EXPECT_EQ(cr->last, c.last) << c.value;
    EXPECT_EQ(cr->total, c.total) << c.value;
  }
}

TEST(ByteRangesTest, BoundaryOfAByterangesType) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/byteranges; boundary=3d6b6a416f9b5", "3d6b6a416f9b5"},
      {"Multipart/ByteRanges;charset=x; BOUNDARY = abc", "abc"},
      {"multipart/byteranges; boundary=\"a;b \\\"c\"", "a;b \"c"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ByterangesBoundary(c.type), c.boundary) << c.type;
}

// A remote file of 1000 distinct-looking bytes, and a local file to place ranges of it into.
class RangeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) remote_.push_back(static_cast<char>('A' + (i * 7) % 53));
    fd_ = open((dir_.path() + "/local").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }

  std::string Local() const {
    std::string out(4096, '\0');
    const ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  std::string Part(size_t first, size_t last, const std::string& boundary) const {
    return "\r\n--" + boundary +
           "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/1000\r\n\r\n" +
           remote_.substr(first, last - first + 1);
  }

  support::TempDir dir_{"velmora-ranges"};
  std::string remote_;
  int fd_ = -1;
};

TEST_F(RangeFileTest, MultipartBodiesInAnyChunkingFillTheRangesBackToBack) {
  const std::vector<decode::ByteRange> ranges = {{10, 19}, {100, 149}, {900, -1}};
  const std::string want = remote_.substr(10, 10) + remote_.substr(100, 50) + remote_.substr(900);
  const std::string b = "velmora-test-boundary";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"as asked",
       Part(10, 19, b) + Part(100, 149, b) + Part(900, 999, b) + "\r\n--" + b + "--\r\n"},
      {"preamble, another order, no final line break", "this is a preamble\r\n" +
                                                           Part(900, 999, b) + Part(10, 19, b) +
                                                           Part(100, 149, b) + "\r\n--" + b + "--"},
      // Coalesced by the server (RFC 9110 allows it): the bytes between the ranges are skipped.
      {"coalesced", Part(10, 149, b) + Part(900, 999, b) + "\r\n--" + b + "--\r\nepilogue"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
      ASSERT_EQ(ftruncate(fd_, 0), 0);
      RangeFile file(fd_, "local", ranges);
      MultipartReader reader(b, file);
      for (size_t at = 0; at < c.body.size(); at += chunk) {
        ASSERT_FALSE(reader.Feed(std::string_view(c.body).substr(at, chunk)));
      }
      EXPECT_FALSE(reader.Finish());
      EXPECT_TRUE(file.Missing().empty());
      EXPECT_EQ(Local(), want);
      EXPECT_EQ(file.LastOf(2), 999);
      EXPECT_EQ(file.LocalOffset(100), 10);
      EXPECT_EQ(file.LocalOffset(905), 65);
      EXPECT_EQ(file.LocalOffset(50), -1);
    }
  }
}

TEST_F(RangeFileTest, MalformedMultipartBodies) {
  const std::string b = "bnd";
  struct Case {
    const char* what;
    std::string body;
    std::string feed_error;    // "" when feeding succeeds
    std::string finish_error;  // "" when finishing succeeds
  };
  const Case cases[] = {
      {"no closing delimiter", Part(10, 19, b), "",
       "multipart/byteranges body ends before its closing delimiter"},
      {"cut inside a part", Part(10, 19, b).substr(0, 90), "",
       "multipart/byteranges body ends before its closing delimiter"},
      {"part without Content-Range", "--bnd\r\nContent-Type: text/plain\r\n\r\nabc\r\n--bnd--",
       "multipart/byteranges part without a Content-Range", ""},
      {"part without headers", "--bnd\r\n\r\nabc\r\n--bnd--",
       "multipart/byteranges part without a Content-Range", ""},
      {"bad Content-Range", "--bnd\r\nContent-Range: bytes 9-1/1000\r\n\r\n--bnd--",
       "malformed Content-Range \" bytes 9-1/1000\"", ""},
      {"text after the delimiter", "--bnd junk\r\n",
       "multipart/byteranges delimiter followed by text", ""},
      {"no parts at all", std::string(20000, 'x'), "multipart/byteranges text too long", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeFile file(fd_, "local", {{10, 19}});
    MultipartReader reader(b, file);
    core::Error err = reader.Feed(c.body);
    EXPECT_EQ(err ? err.Text() : "", c.feed_error);
    if (!err) {
      core::Error done = reader.Finish();
      EXPECT_EQ(done ? done.Text() : "", c.finish_error);
    }
  }
}

TEST_F(RangeFileTest, SinglePartsAndWhatTheyLeaveMissing) {
  RangeFile file(fd_, "local", {{10, 19}, {100, 149}, {900, -1}});
  EXPECT_EQ(file.Missing().size(), 3u);
  // A server that answers only the first range of several.
  ASSERT_FALSE(file.BeginPart({10, 19, 1000}));
  ASSERT_FALSE(file.Write(remote_.substr(10, 4)));
  EXPECT_FALSE(file.PartComplete());
  ASSERT_FALSE(file.Write(remote_.substr(14, 6)));
  EXPECT_TRUE(file.PartComplete());
  EXPECT_EQ(file.Missing(), (std::vector<decode::ByteRange>{{100, 149}, {900, -1}}));
  EXPECT_EQ(file.Write("x").Text(), "local: answer part runs past its Content-Range");

  // Half of the second range arrives: it is still missing as a whole.
  ASSERT_FALSE(file.BeginPart({100, 124, 1000}));
  ASSERT_FALSE(file.Write(remote_.substr(100, 25)));
  EXPECT_EQ(file.Missing(), (std::vector<decode::ByteRange>{{100, 149}, {900, -1}}));
  ASSERT_FALSE(file.BeginPart({100, 149, 1000}));
  ASSERT_FALSE(file.Write(remote_.substr(100, 50)));
  // The open range learns its end from the total.
  ASSERT_FALSE(file.BeginPart({900, 999, 1000}));
  ASSERT_FALSE(file.Write(remote_.substr(900)));
  EXPECT_TRUE(file.Missing().empty());
  EXPECT_EQ(Local(), remote_.substr(10, 10) + remote_.substr(100, 50) + remote_.substr(900));
  EXPECT_EQ(file.BeginPart({5, 2000, 1000}).Text(), "local: answer part 5-2000 is malformed");
}

}  // namespace
}  // namespace velmora::grib::fetch::detail
