// Media types, query strings and request paths: what each reader accepts, skips or refuses.
#include <gtest/gtest.h>

#include "pkg/rest/http_media_type.h"
#include "pkg/rest/http_path.h"
#include "pkg/rest/http_query.h"

namespace velmora::rest {
namespace {

TEST(ParseMediaType, TypesAndFailures) {
  struct Case {
    std::string in;
    std::string want;  // the media type, or the failure's text
    bool ok;
  };
  const Case cases[] = {
      {"application/json", "application/json", true},
      {"Application/JSON; charset=utf-8", "application/json", true},
      {"  text/plain  ", "text/plain", true},
      {"application/json;", "application/json", true},
      {"application/json; a=1; a=1", "application/json", true},
      {"application/json; a=\"x;y\"", "application/json", true},
      {"application", "application", true},
      {"application/problem+json", "application/problem+json", true},
      {"", "mime: no media type", false},
      {"   ", "mime: no media type", false},
      {"; charset=utf-8", "mime: no media type", false},
      {"/json", "mime: no media type", false},
      {"text plain", "mime: expected slash after first token", false},
      {"application/", "mime: expected token after slash", false},
      {"application/json/x", "mime: unexpected content after media subtype", false},
      {"application/json; charset", "mime: invalid media parameter", false},
      {"application/json; a=\"open", "mime: invalid media parameter", false},
      {"application/json; a=1; A=2", "mime: duplicate parameter name", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = ParseMediaType(tc.in);
    ASSERT_EQ(got.ok(), tc.ok) << (got.ok() ? *got : got.error().Text());
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), tc.want);
  }
}

TEST(ParseQuery, KeepsOrderAndSkipsBadPairs) {
  struct Case {
    std::string in;
    std::vector<QueryPair> want;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"x+y=1+2&z=%41%2b", {{"x y", "1 2"}, {"z", "A+"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a=%zz&b=%4&c=ok", {{"c", "ok"}}},
      {"&&a&=v&k=b=c", {{"a", ""}, {"", "v"}, {"k", "b=c"}}},
      {"", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::vector<QueryPair> got = {{"stale", "pair"}};
    ParseQuery(tc.in, got);
    EXPECT_EQ(got, tc.want);
  }
  auto bad = QueryUnescape("a%zzb");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("%4").error().Text(), "invalid URL escape \"%4\"");
}

TEST(CanonicalEscapedPath, RewritesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/api/v1/prediction", "/api/v1/prediction"},
      {"/api/v1/%70rediction", "/api/v1/prediction"},
      {"/api%2fv1", "/api%2Fv1"},
      {"/api%2Fv1", "/api%2Fv1"},
      {"/%7e%2D%5F%2e", "/~-_."},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(canonicalEscapedPath(tc.in), tc.want);
  }
}

TEST(ResolveRoutePath, EscapedSlashesStayEscaped) {
  struct Case {
    std::string in;
    std::string elem;
    bool escaped;
  };
  const Case cases[] = {
      {"/api/v1/prediction", "/api/v1/prediction", false},
      {"/api/v1/%70redi%63tion", "/api/v1/prediction", false},
      {"/api%2Fv1/prediction", "/api%2Fv1/prediction", true},
      {"/api/v1%2fprediction", "/api/v1%2Fprediction", true},
      {"/a%3Fb", "/a?b", false},  // the standard encoding of "/a?b": routed decoded
      {"/a%20b", "/a b", false},
      {"/a!b", "/a!b", false},  // sent unescaped where the standard encoding escapes
      {"/%41", "/A", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::string scratch;
    RoutePath got = ResolveRoutePath(tc.in, scratch);
    EXPECT_EQ(got.elem, tc.elem);
    EXPECT_EQ(got.escaped, tc.escaped);
  }
}

}  // namespace
}  // namespace velmora::rest
