/*
 * Checks SplitTarget against a table of accepted and refused targets, comparing both parts of each
 * accepted one.
 */
#include "internal/transport/rest/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::transport {
namespace {

TEST(SplitTarget, FormsAndRefusals) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const Case cases[] = {
      {"/api/v1/prediction", true, "/api/v1/prediction", ""},
      {"/p?a=1&b", true, "/p", "a=1&b"},
      {"/p?a?b", true, "/p", "a?b"},  // only the first "?" separates
      {"/?", true, "/", ""},
      {"/%2F?%3F", true, "/%2F", "%3F"},  // nothing is decoded
      {"*", true, "*", ""},
      {"http://h:1/p?q", true, "/p", "q"},
      {"HTTPS+x.y-z://h/p", true, "/p", ""},
      {"http://h", true, "", ""},
      {"http://h?x", true, "", "x"},
      {"", false, "", ""},
      {"p", false, "", ""},
      {"h/p?q", false, "", ""},
      {"://h/p", false, "", ""},
      {"1http://h/p", false, "", ""},
      {"ht tp://h/p", false, "", ""},
  };
  // Iterating by reference keeps the parts valid while they are compared, as they point into
  // tc.target.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    std::optional<RequestTarget> got = SplitTarget(tc.target);
    // A wrong verdict ends the whole test here, so later cases do not run; a wrong path or query
    // below lets them continue.
    ASSERT_EQ(got.has_value(), tc.ok);
    if (!got) continue;
    EXPECT_EQ(got->path, tc.path);
    EXPECT_EQ(got->query, tc.query);
  }
}

}  // namespace
}  // namespace velmora::transport
