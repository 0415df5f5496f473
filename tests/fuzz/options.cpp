// The command line: option parsing and dispatch, with every operation replaced by nothing
// (no BMC, socket or server is touched). Arguments are separated by NUL bytes.

#include <sstream>

#include "command/dispatch.h"
#include "fuzz_util.h"

// Each input becomes an argument list that goes through the real dispatcher with stub operations
// that report success. The dispatch result is ignored, so an input fails only by crashing or
// tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel::command;
  std::vector<std::string> args = vardel::fuzz::SplitAtNul(vardel::fuzz::AsText(data, size));
  // Splitting empty text still yields one empty argument, so the list is cleared to reach the case
  // of no arguments at all. A single NUL byte gives two empty arguments.
  if (size == 0) args.clear();
  Operations ops;
  ops.testVNCServer = [](const std::string&, const std::string&) { return true; };
  ops.collectBMCInfo = [](const std::string&, const std::string&, const std::string&,
                          const std::string&) { return true; };
  // This takes the stub assigned just above, so it has to come after it.
  ops.collectBMCPowerInfo = ops.collectBMCInfo;
  ops.updateVNCPassword = [](const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) { return true; };
  ops.showServerStates = [](const std::string&) { return true; };
  ops.reloadServer = [](const std::string&) { return true; };
  ops.reportServer = [](const std::string&, const std::string&) { return true; };
  ops.updateNetInstallStatus = [](const std::string&, const std::string&, const std::string&) {
    return true;
  };
  ops.updateNetDiscardStatus = ops.updateNetInstallStatus;
  ops.runServer = [](const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&) { return true; };
  ops.checkConfig = [](const std::string&, const std::string&, const std::string&,
                       const std::string&) { return true; };
  ops.setTimeout = [](int64_t) {};
  // Output and errors collect in memory, fresh for each input, so nothing carries over between
  // runs.
  std::ostringstream out, err;
  (void)Dispatch(args, "vardel-agent", ops, out, err);
  return 0;
}
