#pragma once
// Media types ("Content-Type" values) read as Go's mime.ParseMediaType reads them, because the
// texts of its failures reach API callers.

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace velmora::rest {

// The media type of v: type "/" subtype lower-cased, white space around it removed, parameters
// checked for syntax and otherwise ignored. Failures, by their texts: "mime: no media type",
// "mime: expected slash after first token", "mime: expected token after slash",
// "mime: unexpected content after media subtype", "mime: invalid media parameter",
// "mime: duplicate parameter name". A type without a subtype ("json") is accepted as it is.
core::Result<std::string> ParseMediaType(std::string_view v);

}  // namespace velmora::rest
