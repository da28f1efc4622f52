#pragma once
// JsonWriter: a compact JSON writer that appends to one growing std::string.
//
// Values are written in order; the writer inserts the commas itself. Inside an object call
// FieldStart(key) before each member's value. Output has no whitespace. Writing never fails:
// a number that JSON cannot express (NaN, infinities) is written as null. The writer does not
// check that the calls form a valid document; the schema code that drives it does.
//
// Not safe for concurrent use; each request encodes with its own writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/datetime.h"

namespace velmora::rest {

class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void ObjStart();
  void ObjEnd();
  void ArrStart();
  void ArrEnd();
  // Writes the member's key and the colon; the next value written is the member's value.
  // The key is written as a JSON string (escaped like Str).
  void FieldStart(std::string_view key);

  // A JSON string: '"' and '\' get a backslash, tab, line feed and carriage return become \t,
  // \n, \r, other bytes below 0x20 become \u00XX, every other byte is copied as it is (no UTF-8
  // check, no escaping of '<', '>' or '&').
  void Str(std::string_view s);
  // The shortest decimal text that reads back as v; plain notation for 0 and for magnitudes in
  // [1e-6, 1e21), exponent notation otherwise ("1e+21", "1e-7"); NaN and infinities as null.
  void Float64(double v);
  void Bool(bool v);
  void Null();
  // A value that is JSON already (an object another writer made), copied as it is.
  void Raw(std::string_view json);
  // An RFC 3339 date-time string with whole seconds, "Z" for a zero offset, else "+hh:mm".
  void DateTime(const core::DateTime& t);

  // The document written so far.
  const std::string& Buffer() const { return buf_; }
  std::string& Buffer() { return buf_; }
  // Moves the document out and leaves the writer empty.
  std::string Release();
  void Reset();

 private:
  // Writes the separating comma when the current container already holds an element.
  void Comma();
  void Push();
  void Pop();
  bool NeedComma() const;
  void SetNeedComma(bool v);

  std::string buf_;
  // One "an element was written" flag per open container; the schema nests a few levels, so
  // the first 64 live inline and deeper levels spill into overflow_.
  uint64_t inline_bits_ = 0;
  std::vector<uint64_t> overflow_;
  int depth_ = 0;
};

}  // namespace velmora::rest
