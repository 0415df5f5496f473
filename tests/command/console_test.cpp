/*
 * Checks that Errorf and Successf format their arguments and wrap each line in red or green,
 * resetting the colour before the newline.
 */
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

TEST(ConsoleTest, ColouredLines) {
  CoutCapture out;
  Errorf("VNC server %s not reachable: %v", "192.0.2.1:5900", Error("connection refused"));
  Successf("VNC server %s is OK", "192.0.2.1:5900");
  Successf("100%% done");
  EXPECT_EQ(out.str(),
            "\x1b[31mVNC server 192.0.2.1:5900 not reachable: connection refused\x1b[0m\n"
            "\x1b[32mVNC server 192.0.2.1:5900 is OK\x1b[0m\n"
            "\x1b[32m100% done\x1b[0m\n");
}

}  // namespace
}  // namespace vardel::command
