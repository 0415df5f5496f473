#pragma once

// Force-included in the fuzz build and by `make lint` (clang-tidy 14): clang 14 with this
// standard library has no std::source_location (libstdc++ needs __builtin_source_location,
// which clang gained in version 15). The compiler's location built-ins give the same answers.

#include <source_location>

#if !defined(__cpp_lib_source_location) && !__has_builtin(__builtin_source_location)
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           unsigned line = __builtin_LINE(),
                                           const char* function = __builtin_FUNCTION()) {
    source_location l;
    l.file_ = file;
    l.line_ = line;
    l.function_ = function;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return 0; }
  constexpr const char* function_name() const { return function_; }

  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
}  // namespace std
#endif
