/*
 * Scripts ipmitool through files in one temporary directory. The setters write answers and
 * switches there, and a small sh wrapper hands the directory to the script in FAKE_IPMITOOL_DIR.
 * Calls are read back from numbered files in the same directory, and Key() reduces their arguments
 * to the command names under which answers are stored.
 */
#include "support/fake_ipmitool.h"

#include <unistd.h>

#include <map>
#include <sstream>

namespace vardel::testing {

namespace {

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there: it has to
// end the string, add \' and start a new one, so a'b becomes 'a'\''b'.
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
// other word. For "-H h -U u -E power status" i goes 0, 2, 4, 5 and the key is "power_status";
// with options alone it is empty.
std::string FakeIpmitoolCall::Key() const {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-H" || a == "-U" || a == "-I" || a == "-p" || a == "-f" || a == "-P" || a == "-C" ||
        a == "-S") {
      i += 2;
    } else if (a == "-E") {
      i += 1;
    } else {
      break;
    }
  }
  std::string key;
  // "sdr dump FILE" is keyed without its file, as the tool's script keys it.
  if (i + 2 < args.size() && args[i] == "sdr" && args[i + 1] == "dump") return "sdr_dump";
  for (; i < args.size(); ++i) key += (key.empty() ? "" : "_") + args[i];
  return key;
}

// The bound i + 1 keeps args[i + 1] valid, so a trailing -S without a value gives "".
std::string FakeIpmitoolCall::SdrCache() const {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-S") return args[i + 1];
  }
  return "";
}

std::string FakeIpmitoolCall::CipherSuite() const {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-C") return args[i + 1];
  }
  return "";
}

// The exec makes the script take the shell's place, so its exit status reaches the caller
// directly; "$@" keeps arguments with spaces whole.
FakeIpmitool::FakeIpmitool() {
  path_ = dir_.WriteFile(
      "ipmitool",
      "#!/bin/sh\nFAKE_IPMITOOL_DIR=" + ShellQuote(dir_.path()) + " exec " +
          ShellQuote(std::string(VARDEL_SOURCE_DIR) + "/tests/support/fake_ipmitool") + " \"$@\"\n",
      0755);
}

void FakeIpmitool::Answer(const std::string& key, const std::string& output, int exit_status,
                          const std::string& error_output) {
  dir_.WriteFile(key + ".out", output);
  dir_.WriteFile(key + ".rc", std::to_string(exit_status));
  dir_.WriteFile(key + ".err", error_output);
}

void FakeIpmitool::NotSupportedInPresentState(const std::string& key) {
  // The words ipmitool gives each chassis power control.
  const std::map<std::string, std::string> controls = {{"power_off", "Down/Off"},
                                                       {"power_on", "Up/On"},
                                                       {"power_cycle", "Cycle"},
                                                       {"power_reset", "Reset"},
                                                       {"power_soft", "Soft"}};
  auto it = controls.find(key);
  // A key outside the table stands in the message as it is.
  std::string control = it == controls.end() ? key : it->second;
  Answer(key, "", 1,
         "Set Chassis Power Control to " + control +
             " failed: Command not supported in present state\n");
}

void FakeIpmitool::RefuseCipherSuites(const std::vector<std::string>& suites) {
  std::string words;
  for (const auto& s : suites) words += s + "\n";
  dir_.WriteFile("refuse_ciphers", words);
}

void FakeIpmitool::SlowMissingSensors(int seconds_each) {
  dir_.WriteFile("slow_missing_sensors", std::to_string(seconds_each));
}

void FakeIpmitool::NoSdrCache() { dir_.WriteFile("no_sdr_cache", "1"); }

void FakeIpmitool::Delay(const std::string& key, int seconds) {
  dir_.WriteFile(key + ".sleep", std::to_string(seconds));
}

// Call files are numbered from 1 without gaps, so the first missing .args file ends the list.
std::vector<FakeIpmitoolCall> FakeIpmitool::Calls() const {
  std::vector<FakeIpmitoolCall> calls;
  for (int n = 1;; ++n) {
    std::string base = dir_.File("call." + std::to_string(n));
    if (::access((base + ".args").c_str(), F_OK) != 0) break;
    FakeIpmitoolCall call;
    std::istringstream args(ReadFileOrEmpty(base + ".args"));
    for (std::string line; std::getline(args, line);) call.args.push_back(line);
    std::string env = ReadFileOrEmpty(base + ".env");
    // The marker leaves password as nullopt; other content, even empty, counts as a password that
    // was set.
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
