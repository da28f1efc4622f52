#pragma once
// MappedFile: a prepared grid opened read-only and mapped whole, read-only and shared, so that
// its pages come in as lookups touch them and stay the kernel's page cache, not the process's
// own memory.
//
// The accessors are const and may run on any number of threads at once. Movable, not copyable.

#include <cstddef>
#include <string>

#include "pkg/core/result.h"

namespace velmora::terrain::detail {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  // Opens path read-only and maps its whole current length; the descriptor is closed at once,
  // the mapping keeps the file. Fails with "open <path>: <reason>", "stat <path>: <reason>", "map
  // <path>: not a regular file", "map <path>: the file is empty" or "map <path>: <reason>".
  static core::Result<MappedFile> Open(const std::string& path);

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  void Reset();

  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velmora::terrain::detail
