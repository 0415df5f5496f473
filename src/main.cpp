#include <iostream>
#include <string>
#include <vector>

#include "command/commands.h"
#include "command/process_start.h"
#include "logs/logs.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor or writes to a stream.
  const vardel::command::MissingStreams missing = vardel::command::SettleStandardStreams();
  // Alerts must be set up before anything can log, console commands included.
  if (vardel::Error err = vardel::logs::Init()) {
    std::cerr << err.message() << std::endl;
    return 2;
  }
  vardel::command::ReportMissingStreams(missing);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vardel::command::Main(args);
}
