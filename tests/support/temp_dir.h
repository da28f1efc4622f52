#pragma once
// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything in it when the
// object is destroyed. Not copyable; not for concurrent mutation.

#include <string>

namespace velmora::support {

class TempDir {
 public:
  // Creates the directory; path() is empty when that failed.
  explicit TempDir(const std::string& stem = "velmora-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::support
