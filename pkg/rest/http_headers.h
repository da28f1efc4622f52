#pragma once
// Headers: an ordered list of HTTP header fields, names compared case-insensitively.
//
// All texts live in one arena owned by the object, so a Headers that is cleared and refilled for
// every request on a connection stops allocating once its capacity suits the traffic. Views
// returned by Get stay valid until the next change of the object. Not safe for concurrent
// mutation; concurrent reads are fine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rest {

// ASCII case-insensitive equality, the comparison HTTP uses for field names.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  Headers() = default;

  // The first value stored under name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every value stored under name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value under name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value stored under name.
  void Del(std::string_view name);
  // Removes everything but keeps the allocated capacity.
  void Clear();
  bool Empty() const;
  // The bytes the object has allocated for its fields.
  size_t Capacity() const { return arena_.capacity() + entries_.capacity() * sizeof(Entry); }

  // Calls f(name, value) for each field in order of insertion.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.live)
        f(std::string_view(arena_).substr(e.name_off, e.name_len),
          std::string_view(arena_).substr(e.value_off, e.value_len));
    }
  }

 private:
  struct Entry {
    uint32_t name_off, name_len, value_off, value_len;
    bool live;
  };
  std::string_view NameOf(const Entry& e) const {
    return std::string_view(arena_).substr(e.name_off, e.name_len);
  }

  std::string arena_;
  std::vector<Entry> entries_;
};

}  // namespace velmora::rest
