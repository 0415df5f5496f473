#pragma once

// Coloured one-line console messages on the standard output.

#include <iostream>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vardel::command {

inline constexpr const char* kColorRed = "\x1b[31m";
inline constexpr const char* kColorGreen = "\x1b[32m";
inline constexpr const char* kColorReset = "\x1b[0m";

// The colour codes and the line end go around the format before it is formatted.
template <class... Args>
std::string ColoredLine(const char* color, std::string_view format, const Args&... args) {
  std::string wrapped = std::string(color) + std::string(format) + kColorReset + "\n";
  return Sprintf(wrapped, args...);
}

// A red line.
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  std::cout << ColoredLine(kColorRed, format, args...) << std::flush;
}

// A green line.
template <class... Args>
void Successf(std::string_view format, const Args&... args) {
  std::cout << ColoredLine(kColorGreen, format, args...) << std::flush;
}

}  // namespace vardel::command
