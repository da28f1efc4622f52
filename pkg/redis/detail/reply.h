#pragma once
// Reply: one answer of the Redis server, copied out of the protocol reader so that no hiredis type
// leaves the connection code.
//
// A plain value; not synchronised.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::redis::detail {

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kError, kArray };

  Type type = Type::kNil;
  std::string str;  // the bytes of a kString, the text of a kStatus or kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  bool IsError() const { return type == Type::kError; }
};

}  // namespace velmora::redis::detail
