#pragma once
// What every fuzz target shares: property checks that stop the run with a readable report, and
// the text predicates the properties are stated in.
//
// A failed FUZZ_CHECK writes the condition, its place and a detail to standard error, then
// aborts. libFuzzer keeps the input as a crash artifact; the replay runner has already named the
// input it was running. The detail expression is evaluated only when the check fails, so it may
// build strings freely. Fuzz targets are single-threaded; nothing here is synchronized.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, detail)                                             \
  do {                                                                       \
    if (!(cond)) ::velmora::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

namespace velmora::fuzz {

// Reports a failed property and aborts the process.
[[noreturn]] void Fail(const char* file, int line, const char* cond, const std::string& detail);

// The fuzzer's bytes as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Removes and returns the text before the first sep in rest (all of rest when there is none);
// rest keeps what follows the separator.
std::string_view TakeField(std::string_view& rest, char sep);

// True when s is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points beyond U+10FFFF, no sequence cut short.
bool ValidUTF8(std::string_view s);
// True when every byte of s is ASCII and none is a C0 control: 0x20 to 0x7F. DEL passes, as the
// quoting of duration and date-time errors leaves it as it is.
bool ASCIIWithoutC0(std::string_view s);
// s with each maximal invalid UTF-8 byte replaced by U+FFFD, one replacement per byte, the way
// the service's HTML-safe JSON strings treat them.
std::string ReplaceInvalidUTF8(std::string_view s);

// s in double quotes with every byte outside printable ASCII as \xNN, for failure reports.
std::string Show(std::string_view s);

}  // namespace velmora::fuzz
