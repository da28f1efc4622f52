#include "pkg/rest/http_headers.h"

namespace velmora::rest {

namespace {
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.live && EqualFold(NameOf(e), name)) {
      return std::string_view(arena_).substr(e.value_off, e.value_len);
    }
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  const char* begin = arena_.data();
  const char* end = begin + arena_.size();
  auto aliases = [&](std::string_view v) {
    return !v.empty() && v.data() >= begin && v.data() < end;
  };
  if (aliases(name) || aliases(value)) {
    // The arena may move while growing: copy texts that point into it first.
    std::string n(name), v(value);
    Add(n, v);
    return;
  }
  Entry e;
  e.name_off = static_cast<uint32_t>(arena_.size());
  e.name_len = static_cast<uint32_t>(name.size());
  arena_.append(name);
  e.value_off = static_cast<uint32_t>(arena_.size());
  e.value_len = static_cast<uint32_t>(value.size());
  arena_.append(value);
  e.live = true;
  entries_.push_back(e);
}

void Headers::Del(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.live && EqualFold(NameOf(e), name)) e.live = false;
  }
}

void Headers::Clear() {
  arena_.clear();
  entries_.clear();
}

bool Headers::Empty() const {
  for (const Entry& e : entries_) {
    if (e.live) return false;
  }
  return true;
}

}  // namespace velmora::rest
