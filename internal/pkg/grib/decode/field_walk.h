#pragma once
// Finding the fields of a GRIB2 file from its section lengths, without ecCodes, and cutting one
// field out as a message of its own.
//
// ecCodes lists the fields of a multi-field message only by reading the file serially through
// state it shares between readers, and builds a handle with every key of every field as it goes,
// wind or not. Walking the sections ourselves costs a few small reads per field, and leaves
// ecCodes only the fields that are decoded, each as a self-contained single-field message that
// any thread can hand to codes_handle_new_from_message.
//
// The walker takes only files it can read without guessing what ecCodes would make of them:
// GRIB edition 2 messages back to back from the first byte to the last, each "7777"-terminated
// where its length says, its sections in the order 1, optionally 2, 3, then one or more groups
// 4, 5, 6, 7, every section long enough for what is read from it. Anything else (junk between
// messages, an edition-1 message, a length past the end, a section out of order, a repeated grid
// section) makes the file "not plain", and its reader is ecCodes' as before, so such files keep
// exactly the outcome they had. Every read is bounds-checked against the source's size.
//
// Thread safety: WalkFields and BuildFieldMessage keep no state of their own; they may run on any
// number of threads at once when the sources they read allow it (FieldFile does).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace velmora::grib::decode {

// Random access to the bytes of a file (or of memory).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source holds.
  virtual uint64_t size() const = 0;
  // Copies n bytes from offset into out. offset + n must not exceed size(). Fails when the bytes
  // cannot be read (the file shrank, an I/O error).
  virtual core::Error ReadAt(uint64_t offset, void* out, size_t n) const = 0;
};

// Bytes held in memory; the memory must outlive the source.
class MemoryBytes : public ByteSource {
 public:
  MemoryBytes(const void* data, size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
  uint64_t size() const override { return size_; }
  core::Error ReadAt(uint64_t offset, void* out, size_t n) const override;

 private:
  const char* data_;
  size_t size_;
};

// A range of a source's bytes.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One field of a plain file: its header fields, read from the bytes, and where the sections of its
// single-field message are. The keys mean what Message's do (decoder.h); category, number,
// surface_type and surface_value are -1 unless pdt is 0.
struct FieldLayout {
  int64_t position = 0;  // 1-based position in the file's stream of fields
  int64_t pdt = -1;
  int64_t category = -1;
  int64_t number = -1;
  int64_t surface_type = -1;
  int64_t surface_value = -1;
  int64_t date[6] = {};  // section 1: year, month, day, hour, minute, second, unchecked
  // The number of values ecCodes lists for the field: the grid's points, when the data section
  // packs one value per point or a bitmap of exactly the grid's points says which are present;
  // -1 when the sections disagree (such a field is left to ecCodes' reader).
  int64_t count = -1;
  unsigned char indicator[16] = {};  // section 0 as the file has it
  Extent header;                     // sections 1 to 3, contiguous
  Extent product;                    // sections 4 and 5, contiguous
  Extent bitmap;  // section 6: the field's own, or for "bitmap defined before" the earlier one
  Extent data;    // section 7

  // The length of the single-field message BuildFieldMessage makes.
  uint64_t MessageLength() const {
    return 16 + header.length + product.length + bitmap.length + data.length + 4;
  }
};

// What WalkFields found.
struct FieldWalk {
  bool plain = false;               // false: read the file with ecCodes' reader instead
  std::vector<FieldLayout> fields;  // every field in stream order, when plain
};

// Walks the messages of source. An empty source is plain and has no fields; a source that cannot
// be read is not plain.
FieldWalk WalkFields(const ByteSource& source);

// Writes field f of source into out (resized to f.MessageLength()) as one GRIB2 message: section
// 0 with the new total length, sections 1 to 7 of the field, "7777". Fails when the bytes cannot
// be read.
core::Error BuildFieldMessage(const ByteSource& source, const FieldLayout& f,
                              std::vector<unsigned char>& out);

}  // namespace velmora::grib::decode
