#pragma once
// Query strings in the standard form encoding, read as Go's url.ParseQuery reads them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/result.h"

namespace velmora::rest {

// One decoded key and value, in the order of the query.
using QueryPair = std::pair<std::string, std::string>;

// Parses raw (the text after "?"): pairs separated by "&", key and value split at the first "=",
// "+" read as a space and percent-escapes decoded. Empty pairs, pairs holding ";" and pairs with
// a malformed escape are skipped; the rest are appended to out (which is cleared first) in order.
// Never fails: what Go reports as an error is only a skipped pair here.
void ParseQuery(std::string_view raw, std::vector<QueryPair>& out);

// Go's url.QueryUnescape: "+" becomes a space, "%XY" the byte XY. Fails with
// "invalid URL escape \"%zz\"" (Go's text) on a malformed escape.
core::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace velmora::rest
