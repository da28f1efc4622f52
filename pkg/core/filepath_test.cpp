#include "pkg/core/filepath.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(PathTest, JoinsAndCleansLikeThePlatformJoin) {
  struct Case {
    const char *dir, *name, *want;
  };
  const Case cases[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"a//b", "./c", "a/b/c"},
      {"/a/b", "../c", "/a/c"},
      {"/..", "c", "/c"},
      {"..", "c", "../c"},
      {"a", "../../c", "../c"},
      {"", "c", "c"},
      {"a", "", "a"},
      {"/", "", "/"},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(BaseName("/tmp/grib/x.cube"), "x.cube");
  EXPECT_EQ(BaseName("/tmp/grib/"), "grib");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace velmora::core
