#pragma once
// FieldFile: a forecast file opened for reading at any offset, as the byte walker and the workers
// that cut its fields out read it.
//
// Thread safety: ReadAt may run on any number of threads at once (pread on one descriptor).
// Movable only through the shared pointer open returns; the descriptor is closed with the last
// owner.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/grib/decode/field_walk.h"
#include "pkg/core/result.h"

namespace velmora::grib::decode {

class FieldFile : public ByteSource {
 public:
  // Opens path and takes its size. Fails with "open forecast file <path>: <cause>" when it cannot
  // be opened or examined.
  static core::Result<std::shared_ptr<const FieldFile>> Open(const std::string& path);

  ~FieldFile() override;
  FieldFile(const FieldFile&) = delete;
  FieldFile& operator=(const FieldFile&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const override { return size_; }
  // Fails when the file ends early (it was cut short since open) or cannot be read.
  core::Error ReadAt(uint64_t offset, void* out, size_t n) const override;

 private:
  FieldFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}

  const std::string path_;
  const int fd_;
  const uint64_t size_;
};

}  // namespace velmora::grib::decode
