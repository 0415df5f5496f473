/*
 * Captures standard error through GoogleTest and splits it into logger lines. Split decides what
 * counts as one: ParseLogLines drops everything else, while Lines() keeps each line raw and leaves
 * the parsing to HasLogLine.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

#include <optional>

namespace vardel::testing {

namespace {

// The first "] " ends the header, so "I07 a.cc:5] x] y" gives 'I' and "x] y".
std::optional<LogLine> Split(std::string_view line) {
  const size_t body = line.find("] ");
  if (line.empty() || body == std::string_view::npos) return std::nullopt;
  return LogLine{line[0], std::string(line.substr(body + 2))};
}

}  // namespace

std::vector<LogLine> ParseLogLines(std::string_view captured) {
  std::vector<LogLine> out;
  while (!captured.empty()) {
    const size_t end = captured.find('\n');
    // Without a final newline `end` is npos and substr takes the whole rest.
    if (auto line = Split(captured.substr(0, end))) out.push_back(std::move(*line));
    if (end == std::string_view::npos) break;
    captured.remove_prefix(end + 1);
  }
  return out;
}

bool HasLogLine(const std::vector<std::string>& lines, char severity, std::string_view text) {
  for (const std::string& line : lines) {
    auto parsed = Split(line);
    if (parsed && parsed->first == severity && parsed->second.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

LogCapture::LogCapture() { ::testing::internal::CaptureStderr(); }

// GoogleTest allows one stderr capture at a time, so one nobody read must be ended here.
LogCapture::~LogCapture() {
  if (!taken_) ::testing::internal::GetCapturedStderr();
}

// Call it once per object, since it ends the capture.
std::vector<std::string> LogCapture::Lines() {
  taken_ = true;
  const std::string captured = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::string_view rest = captured;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vardel::testing
