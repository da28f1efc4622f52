#pragma once
// Reading the messages of a GRIB2 forecast file through ecCodes, as far as the cube assembly
// needs them: the five header fields that select a message, the reference time that names its
// cycle, its value count, and the values themselves, unpacked on demand (simple, complex and
// spatial-differencing packing).
//
// GFS files pack the u and v components of a level as two fields of one message (sections 4 to 7
// repeated after one grid section). The reader lists every field as a message of its own, in
// stream order; otherwise every second field of such a message would be lost.
//
// A message comes either from MessageReader (ecCodes read the file and holds the field) or from
// FieldMessage, for a field that WalkFields (field_walk.h) found in a plain file: it holds only
// where its sections are, and reads and hands them to ecCodes when it is decoded.
//
// Thread safety: a MessageReader is used by one thread at a time; different readers may run on
// different threads at once (the state that ecCodes shares between them is locked here). Messages
// are independent of the reader and of each other once read: different messages may be decoded on
// different threads at the same time. ecCodes' own diagnostics are silenced; failures come back as
// errors.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/grib/decode/field_file.h"
#include "internal/pkg/grib/decode/field_walk.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace velmora::grib::decode {

namespace detail {
struct HandleDeleter {
  void operator()(void* handle) const;
};
}  // namespace detail

// One message (one field) of a forecast file. Movable, not copyable; owns its encoded bytes.
class Message {
 public:
  int64_t position = 0;        // 1-based position in the file's stream of fields
  int64_t pdt = -1;            // product definition template number (code table 4.0)
  int64_t category = -1;       // parameter category (code table 4.1)
  int64_t number = -1;         // parameter number (code table 4.2)
  int64_t surface_type = -1;   // type of first fixed surface (code table 4.5)
  int64_t surface_value = -1;  // scaled value of first fixed surface, scale factor not applied
  core::TimePoint reference;   // reference time (section 1): the cycle the forecast belongs to
  size_t count = 0;            // number of values the message lists

  // Unpacks the values into out[0 .. count); out must hold at least count doubles. Returns the
  // number of values written, or the decoder's error. A complex-packed field is checked against
  // its own bytes first (packing_check.h) and refused, unread by ecCodes, when it fails.
  core::Result<size_t> Decode(double* out, size_t capacity) const;
  // decode, with scratch holding the field's encoded bytes while a message of FieldMessage is
  // decoded; scratch keeps its capacity, so that a worker reuses one buffer for every field.
  core::Result<size_t> Decode(double* out, size_t capacity,
                              std::vector<unsigned char>& scratch) const;

  // Frees the encoded bytes (or lets go of the file) early; the message cannot be decoded
  // afterwards.
  void Release() {
    handle_.reset();
    file_.reset();
  }

 private:
  friend class MessageReader;
  friend core::Result<Message> FieldMessage(std::shared_ptr<const FieldFile> file,
                                            const FieldLayout& field);
  std::unique_ptr<void, detail::HandleDeleter> handle_;
  std::shared_ptr<const FieldFile> file_;  // set instead of handle_ for a walked field
  FieldLayout layout_;
};

// The message of a field that WalkFields found in file, with the field's keys, reference time and
// count; its bytes are read from file when it is decoded. Fails like MessageReader::next, naming
// the file and the field's position, when the reference time is not a time.
core::Result<Message> FieldMessage(std::shared_ptr<const FieldFile> file, const FieldLayout& field);

// Reads the messages of one file in stream order. Not copyable.
class MessageReader {
 public:
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  MessageReader(MessageReader&& other) noexcept;
  MessageReader& operator=(MessageReader&&) = delete;

  // Opens path for reading. Fails when the file cannot be opened.
  static core::Result<MessageReader> Open(const std::string& path);

  // The next message, or nullopt at the end of the stream. A message that cannot be parsed, one
  // that is not GRIB edition 2, a message cut off by the end of the file, and a non-empty file
  // without any message are errors; after an error the reader must not be used further.
  core::Result<std::optional<Message>> Next();

 private:
  // next, but lets a failed check of ecCodes through (next turns it into an error).
  core::Result<std::optional<Message>> NextMessage();
  MessageReader(std::string path, FILE* file) : path_(std::move(path)), file_(file) {}

  std::string path_;
  FILE* file_ = nullptr;
  int64_t read_ = 0;  // messages returned so far
};

// The reference time of the first message of the file at path: the cycle a forecast file was
// made for. Fails like MessageReader (an empty file, too, since it has no first message).
core::Result<core::TimePoint> FirstReferenceTime(const std::string& path);

}  // namespace velmora::grib::decode
