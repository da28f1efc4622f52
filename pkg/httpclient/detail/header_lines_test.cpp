#include "pkg/httpclient/detail/header_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace velmora::httpclient::detail {
namespace {

TEST(HeaderFieldTest, SplitsNameAndValue) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Content-Range: bytes 0-9/100\r\n", std::make_pair("content-range", "bytes 0-9/100")},
      {"Content-Type:multipart/byteranges; boundary=x \r\n",
       std::make_pair("content-type", "multipart/byteranges; boundary=x")},
      {"X-Empty:\r\n", std::make_pair("x-empty", "")},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"Bad Name: x\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderFieldOf(c.header), c.want) << c.header;
}

TEST(StatusLineTest, KeepsTheReceivedPhraseAndNamesCodesWithoutOne) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 503 Slow Down  Please\r\n", "503 Slow Down  Please"},
      {"HTTP/1.0 200 Fine\r\n", "200 Fine"},
      {"HTTP/1.1 200\r\n", "200"},
      {"HTTP/2 404 \r\n", "404 Not Found"},
      {"HTTP/2 200\r\n", "200 OK"},
      {"HTTP/3 429 \r\n", "429 Too Many Requests"},
      {"HTTP/2 599 \r\n", "599"},
      {"Content-Length: 5\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLineOf(c.header), c.want) << c.header;
}

TEST(ReasonPhraseTest, KnowsTheStandardPhrases) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(ReasonPhrase(599), "");
}

}  // namespace
}  // namespace velmora::httpclient::detail
