#pragma once

// The logger's lines as tests read them. Each line starts with its severity letter and ends
// its header with "] "; the text follows.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel::testing {

// Severity letter and the text after the header.
using LogLine = std::pair<char, std::string>;

// The lines of `captured` that carry the logger's header, in order.
std::vector<LogLine> ParseLogLines(std::string_view captured);

// True when one of `lines` (as written) has `severity` first and `text` in what follows
// its header.
bool HasLogLine(const std::vector<std::string>& lines, char severity, std::string_view text);

// What the logger writes to standard error while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture: every line written, as written.
  std::vector<std::string> Lines();

 private:
  bool taken_ = false;
};

}  // namespace vardel::testing
