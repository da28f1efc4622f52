#pragma once
// Query strings in the standard form encoding (application/x-www-form-urlencoded).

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
// Never fails: a pair that cannot be read costs only itself, never the rest of the query.
void ParseQuery(std::string_view raw, std::vector<QueryPair>& out);

// "+" becomes a space, "%XY" the byte XY (hex digits in either case). Fails on a malformed escape
// with "invalid URL escape \"%zz\"": the "%" and at most two bytes after it, quoted.
core::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace velmora::rest
