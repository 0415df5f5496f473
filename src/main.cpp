#include <iostream>
#include <string>
#include <vector>

#include "command/commands.h"
#include "logs/logs.h"

int main(int argc, char** argv) {
  // Alerts must be set up before anything can log, console commands included.
  if (vardel::Error err = vardel::logs::Init()) {
    std::cerr << err.message() << std::endl;
    return 2;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vardel::command::Main(args);
}
