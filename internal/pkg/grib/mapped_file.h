#pragma once
// MappedFile: a file of the data directory opened read-only and mapped as a whole, the way the
// cube and its heights file are read: by offset, without parsing or copying.
//
// Thread safety: the accessors are const and may run on any number of threads at once. Retire and
// Close must not run while a reader may start; after Retire the addresses stay readable (zeros).
// Movable, not copyable.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace velmora::grib {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  // Opens path read-only and maps its whole current length, read-only and shared. what names the
  // kind of file in error texts: "open <what> <path>: <reason>", "stat <what> <path>: <reason>",
  // "map <what> <path>: not a regular file", "map <what> <path>: the file is empty",
  // "map <what> <path>: <reason>".
  static core::Result<MappedFile> Open(const std::string& path, std::string_view what);

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

  // Puts zero pages in place of the mapping at the same addresses and closes the file, so that a
  // reader still holding a pointer reads zeros. Fails with "replace <mapping> mapping: …" or the
  // close's error, "close <what>: …".
  core::Error Retire(std::string_view mapping, std::string_view what);

  // Removes the mapping and closes the file; success when closed already.
  core::Error Close(std::string_view what);

 private:
  MappedFile(int fd, const unsigned char* data, size_t size) : fd_(fd), data_(data), size_(size) {}

  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velmora::grib
