#pragma once
// JsonReader: a pull reader over one complete JSON input held in memory.
//
// Every read starts by skipping whitespace, then reads exactly one value (or one container,
// calling back for its members or elements). Errors carry the service's contract texts, for
// example "unexpected byte 34 '\"' at 19" with the zero-based offset of the offending byte, or
// "unexpected EOF". Reading stops at the first error; the reader is of no further use then.
//
// Nesting is limited to kMaxDepth open objects and arrays. Skip() walks nested values with an
// explicit stack, so no input can exhaust the thread's stack; the typed callbacks of Obj() and
// Arr() recurse only as deep as the schema does.
//
// The reader does not own its input, which must outlive it. Not safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/rest/function_ref.h"

namespace velmora::rest {

class JsonReader {
 public:
  static constexpr int kMaxDepth = 10000;

  enum class Kind : uint8_t { kEnd, kInvalid, kString, kNumber, kNull, kBool, kArray, kObject };

  explicit JsonReader(std::string_view input) : in_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value, judged by its first byte after whitespace; nothing is consumed
  // but the whitespace. kEnd at the end of the input, kInvalid for a byte that starts no value.
  Kind Next();

  // A JSON number as a 64-bit float. A malformed number fails with "number: <reason>"; a number
  // beyond the double range with the float converter's "value out of range" error.
  core::Error Float64(double* out);
  // true or false.
  core::Error Bool(bool* out);
  // null.
  core::Error Null();
  // A JSON string with its escapes decoded. *out points into the input when the string holds no
  // escape, otherwise into a buffer of the reader that stays valid until the next read.
  core::Error StrView(std::string_view* out);
  // Like StrView, copied into *out.
  core::Error Str(std::string* out);
  // Reads any one value for syntax only and drops it.
  core::Error Skip();

  // Reads an object, calling f once per member with the member's key (unescaped) while the
  // reader stands before the member's value; f must read (or Skip) exactly that value. The key
  // view is valid until f reads from the reader. An error of f is returned as "callback: ...".
  using ObjectCallback = FunctionRef<core::Error(JsonReader&, std::string_view key)>;
  core::Error Obj(ObjectCallback f);
  // Reads an array, calling f once per element while the reader stands before it; f must read
  // exactly that element. An error of f is returned as "callback: ...".
  using ArrayCallback = FunctionRef<core::Error(JsonReader&)>;
  core::Error Arr(ArrayCallback f);

  // Skips whitespace; true when nothing else remains.
  bool AtEnd();
  // The zero-based offset of the next unread byte.
  size_t Offset() const { return pos_; }

 private:
  void SkipSpace();
  core::Error Consume(char c);
  core::Error ScanString(std::string_view* out, std::string* buf);
  core::Error Unescape(size_t start, std::string* buf, std::string_view* out);
  core::Error Literal(std::string_view word);
  core::Error ScanNumber(std::string_view* text);
  core::Error IncDepth();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string key_buf_;
  std::string value_buf_;
};

// The reader's errors, for callers that build their own on top of it.
// "unexpected byte 120 'x' at 7": the byte's value, the byte as QuoteRune shows it, its offset.
core::Error BadByteError(unsigned char c, size_t offset);
// "unexpected EOF".
const core::Error& ErrUnexpectedEOF();

}  // namespace velmora::rest
