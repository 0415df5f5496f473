#pragma once

// ASCII letter case, the same under any C locale: header names, URL schemes, manufacturer
// words, label values, and the first letter of system error texts (written in lower case
// inside the agent's messages, as Go writes them).

#include <cstddef>
#include <string>
#include <string_view>

namespace vardel {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// "No such file or directory" -> "no such file or directory".
inline std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

// Equal but for the letter case of ASCII letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace vardel
