/*
 * Installs a wrapper script in a temporary directory that starts the fake tool with that directory
 * in FAKE_IPMITOOL_DIR. Test and tool exchange data only through files there: Answer and Delay
 * write files named after a command key, and Calls reads the numbered call files back.
 */
#include "support/fake_ipmitool.h"

#include <unistd.h>

#include <sstream>

namespace vardel::testing {

namespace {

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Skips leading options, two words for those with a value and one for -E, and stops at the first
// other word. "-H h -E power status" gives "power_status".
std::string FakeIpmitoolCall::Key() const {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-H" || a == "-U" || a == "-I" || a == "-p" || a == "-f" || a == "-P") {
      i += 2;
    } else if (a == "-E") {
      i += 1;
    } else {
      break;
    }
  }
  std::string key;
  for (; i < args.size(); ++i) key += (key.empty() ? "" : "_") + args[i];
  return key;
}

FakeIpmitool::FakeIpmitool() {
  path_ = dir_.WriteFile(
      "ipmitool",
      "#!/bin/sh\nFAKE_IPMITOOL_DIR=" + ShellQuote(dir_.path()) + " exec " +
          ShellQuote(std::string(VARDEL_SOURCE_DIR) + "/tests/support/fake_ipmitool") + " \"$@\"\n",
      0755);
}

void FakeIpmitool::Answer(const std::string& key, const std::string& output, int exit_status) {
  dir_.WriteFile(key + ".out", output);
  dir_.WriteFile(key + ".rc", std::to_string(exit_status));
}

void FakeIpmitool::Delay(const std::string& key, int seconds) {
  dir_.WriteFile(key + ".sleep", std::to_string(seconds));
}

std::vector<FakeIpmitoolCall> FakeIpmitool::Calls() const {
  std::vector<FakeIpmitoolCall> calls;
  for (int n = 1;; ++n) {
    std::string base = dir_.File("call." + std::to_string(n));
    // Calls are numbered from 1 without gaps, so the first missing file ends the list.
    if (::access((base + ".args").c_str(), F_OK) != 0) break;
    FakeIpmitoolCall call;
    std::istringstream args(ReadFileOrEmpty(base + ".args"));
    for (std::string line; std::getline(args, line);) call.args.push_back(line);
    std::string env = ReadFileOrEmpty(base + ".env");
    // The marker leaves password without a value, which keeps an unset variable apart from an
    // empty one.
    if (env != "<unset>\n") call.password = env;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> FakeIpmitool::Keys() const {
  std::vector<std::string> keys;
  for (const auto& c : Calls()) keys.push_back(c.Key());
  return keys;
}

}  // namespace vardel::testing
