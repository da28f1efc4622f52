#pragma once
// Lexical handling of Unix paths, "/" the only separator: clean, join and the last element.
// Nothing here touches the file system; every function is pure and safe from any thread.

#include <string>
#include <string_view>

namespace velmora::core {

// The shortest path equal to path by purely lexical processing: doubled separators become one,
// "." elements go, ".." removes the element before it (at the root it is dropped; at the start of
// a relative path it stays), and no trailing separator remains except for "/" itself. An empty
// path gives ".".
std::string CleanPath(std::string_view path);

// dir and name with exactly one separator between them, cleaned. An empty part is left out; two
// empty parts give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of path, trailing separators ignored: "x.cube" for "/d/x.cube", "d" for "/d/",
// "/" for "/" and "." for "".
std::string BaseName(std::string_view path);

}  // namespace velmora::core
