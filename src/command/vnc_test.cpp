// Placeholder until the VNC reachability test is built.
#include <iostream>

#include "command/commands.h"

namespace vardel::command {

void testVNCServer(const std::string& /*address*/, const std::string& /*protocol*/) {
  std::cout << "The VNC test (-T) is not available in this build\n" << std::flush;
}

}  // namespace vardel::command
