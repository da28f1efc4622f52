#pragma once
// TransferCodings: the Transfer-Encoding fields of one request read as the single list they
// stand for (several fields combine in order, empty list elements are ignored), and what that
// list means for the framing of the body. A body is read only when the list is exactly one
// "chunked": any other list either cannot be framed at all, so the bytes after the head could be
// taken for a request of their own (request smuggling), or names a coding the layer does not
// implement.
//
// A value type; not synchronized.

#include <string_view>

namespace velmora::transport {

class TransferCodings {
 public:
  // Forgets every field.
  void Clear() { *this = TransferCodings(); }
  // Adds the elements of one Transfer-Encoding field value, after those of earlier fields.
  void Add(std::string_view value);

  // True when the request has a Transfer-Encoding field.
  bool present() const { return fields_ > 0; }
  // 0 when the list is the one coding "chunked" (in any case, with empty elements around it). 400
  // when the body's length cannot be told: a malformed list, no coding at all, a final coding
  // other than "chunked", or "chunked" more than once. 501 when the list ends in "chunked" after
  // codings that are not implemented here (such as "gzip").
  int Status() const;

 private:
  int fields_ = 0;
  int codings_ = 0;
  int chunked_ = 0;
  bool last_is_chunked_ = false;
  bool others_ = false;
  bool malformed_ = false;
};

}  // namespace velmora::transport
