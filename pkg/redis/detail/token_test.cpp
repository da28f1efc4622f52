#include "pkg/redis/detail/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::redis::detail {
namespace {

TEST(EncodeBase64URL, KnownVectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where URL-safe base64 differs from the standard alphabet.
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeBase64URL(c.in), c.out) << c.out;
}

TEST(NewToken, TwentyTwoURLSafeCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    core::Result<std::string> token = NewToken();
    ASSERT_TRUE(token.ok()) << token.error().Text();
    ASSERT_EQ(token->size(), kTokenLength);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    // 16 bytes leave 4 spare bits in the last character: only every 16th letter can end a token.
    EXPECT_NE(std::string("AQgw").find(token->back()), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velmora::redis::detail
