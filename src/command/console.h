#pragma once

// Coloured one-line console messages on the standard output. The colours are left out when
// the standard output is not a terminal (a file, a pipe) or NO_COLOR is set.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vardel::command {

inline constexpr const char* kColorRed = "\x1b[31m";
inline constexpr const char* kColorGreen = "\x1b[32m";
inline constexpr const char* kColorReset = "\x1b[0m";

// Whether the standard output takes colours: a terminal, and NO_COLOR unset or empty.
inline bool StdoutTakesColors() {
  const char* no_color = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0');
}

// The colour codes (when `colored`) and the line end go around the format before it is
// formatted.
template <class... Args>
std::string ColoredLine(bool colored, const char* color, std::string_view format,
                        const Args&... args) {
  std::string wrapped = colored ? std::string(color) + std::string(format) + kColorReset + "\n"
                                : std::string(format) + "\n";
  return Sprintf(wrapped, args...);
}

// A red line.
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  std::cout << ColoredLine(StdoutTakesColors(), kColorRed, format, args...) << std::flush;
}

// A green line.
template <class... Args>
void Successf(std::string_view format, const Args&... args) {
  std::cout << ColoredLine(StdoutTakesColors(), kColorGreen, format, args...) << std::flush;
}

}  // namespace vardel::command
