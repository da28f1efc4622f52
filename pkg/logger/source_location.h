#pragma once
// The place of a logging call: the source file and line, taken where the call is written.
//
// std::source_location would do, but libstdc++ 12 offers it only to g++ (it needs a compiler
// builtin that clang 14 lacks), and the code must build with both. The compiler builtins used
// here exist in both and, in a default argument, yield the caller's file and line. A plain value;
// the file name is a string literal that lives forever.

#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace velmora::logger {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }

  constexpr SourceLocation() noexcept = default;
#if defined(__cpp_lib_source_location)
  // Implicit on purpose: callers that capture a std::source_location can pass it on.
  constexpr SourceLocation(const std::source_location& loc) noexcept  // NOLINT
      : file_(loc.file_name()), line_(loc.line()) {}
#endif

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, uint_least32_t line) noexcept
      : file_(file), line_(line) {}

  const char* file_ = "";
  uint_least32_t line_ = 0;
};

}  // namespace velmora::logger
