#include "pkg/rest/http_query.h"

#include "pkg/core/strconv.h"
#include "pkg/rest/detail/http_escape.h"

namespace velmora::rest {
namespace {}  // namespace

core::Result<std::string> QueryUnescape(std::string_view s) {
  // Most keys and values hold no escapes: one copy instead of a loop over the bytes.
  if (s.find_first_of("%+") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || detail::HexValue(s[i + 1]) < 0 || detail::HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return core::New("invalid URL escape " + core::Quote(bad));
      }
      out.push_back(
          static_cast<char>(detail::HexValue(s[i + 1]) * 16 + detail::HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ParseQuery(std::string_view raw, std::vector<QueryPair>& out) {
  out.clear();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    if (!k.ok()) continue;
    auto v = QueryUnescape(value);
    if (!v.ok()) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
}

}  // namespace velmora::rest
