#pragma once
// Media types ("Content-Type" values) read by the token and parameter grammar of RFC 2045, with
// fixed failure texts, because those texts reach API callers.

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
