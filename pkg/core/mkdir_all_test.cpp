#include "pkg/core/mkdir_all.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::core {
namespace {

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mkdir-all-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(MkdirAllTest, CreatesMissingParentsWithThePermissionBeforeTheMask) {
  const mode_t old = umask(022);
  const Error err = MkdirAll(root_ + "/a//b/./c/", 0775);
  umask(old);
  ASSERT_FALSE(err) << err.Text();
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  // Existing directories are fine, and keep their bits.
  ASSERT_EQ(chmod((root_ + "/a").c_str(), 0700), 0);
  EXPECT_FALSE(MkdirAll(root_ + "/a/b", 0755));
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MkdirAllTest, AFileInTheWayIsAnError) {
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {root_ + "/file", "mkdir " + root_ + "/file: not a directory"},
      {root_ + "/file/sub", "mkdir " + root_ + "/file/sub: not a directory"},
  };
  for (const Case& c : cases) {
    const Error err = MkdirAll(c.path, 0755);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Text(), c.error);
  }
}

}  // namespace
}  // namespace velmora::core
