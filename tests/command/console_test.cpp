#include "command/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vardel::command {
namespace {

// Captures what the coloured printers write to the standard output.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // Runs before buf_ is destroyed, so std::cout never points at a dead buffer.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string str() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

TEST(ConsoleTest, ColourlessLines) {
  // A pipe or a file gets the text alone; NO_COLOR set does the same on a terminal.
  EXPECT_EQ(ColoredLine(false, kColorRed, "VNC server %s not reachable", "192.0.2.1:5900"),
            "VNC server 192.0.2.1:5900 not reachable\n");
  EXPECT_EQ(ColoredLine(true, kColorGreen, "100%% done"), "\x1b[32m100% done\x1b[0m\n");
}

TEST(ConsoleTest, ColouredLines) {
  EXPECT_EQ(ColoredLine(true, kColorRed, "VNC server %s not reachable: %v", "192.0.2.1:5900",
                        Error("connection refused")),
            "\x1b[31mVNC server 192.0.2.1:5900 not reachable: connection refused\x1b[0m\n");
  EXPECT_EQ(ColoredLine(true, kColorGreen, "VNC server %s is OK", "192.0.2.1:5900"),
            "\x1b[32mVNC server 192.0.2.1:5900 is OK\x1b[0m\n");
}

TEST(ConsoleTest, NoColorLeavesTheCodesOut) {
  setenv("NO_COLOR", "1", 1);
  CoutCapture out;
  Errorf("Test Failed");
  Successf("100%% done");
  unsetenv("NO_COLOR");
  EXPECT_EQ(out.str(), "Test Failed\n100% done\n");
}

}  // namespace
}  // namespace vardel::command
