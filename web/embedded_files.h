#pragma once
// The page's files, compiled into the executable by the generator in web/embed: one entry per
// file, named by its path below the page's asset root ("app.js", "leaflet/images/layers.png").
//
// The bytes are static data of the program; the views stay valid for the life of the process.
// Safe for concurrent reads.

#include <span>
#include <string_view>

namespace velmora::web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// Every embedded file, in the order the build listed them.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace velmora::web
