#pragma once

// A scriptable stand-in for ipmitool (tests/support/fake_ipmitool) in a private temporary
// directory: each test sets the answers per command and reads back how the tool was called.

#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vardel::testing {

struct FakeIpmitoolCall {
  std::vector<std::string> args;        // everything after the program name
  std::optional<std::string> password;  // IPMI_PASSWORD as the tool saw it
  // The command words after the connection options, joined by "_" (power_status, fru, ...).
  std::string Key() const;
  // The value of "-C", or "" when the call named no cipher suite.
  std::string CipherSuite() const;
  // The value of "-S" (the SDR cache file), or "".
  std::string SdrCache() const;
};

class FakeIpmitool {
 public:
  FakeIpmitool();
  FakeIpmitool(const FakeIpmitool&) = delete;
  FakeIpmitool& operator=(const FakeIpmitool&) = delete;

  // The executable to hand to the driver.
  const std::string& path() const { return path_; }
  // The answer to the command `key`: standard output, exit status and standard error.
  void Answer(const std::string& key, const std::string& output, int exit_status = 0,
              const std::string& error_output = "");
  // The power command `key` (power_off, power_on, power_reset, ...) refused as Dell BMCs do
  // when the server's state makes it pointless.
  void NotSupportedInPresentState(const std::string& key);
  // Cipher suites the BMC refuses, as ipmitool reports it ("default": a call without -C).
  void RefuseCipherSuites(const std::vector<std::string>& suites);
  // "sdr elist" takes `seconds_each` per sensor without a reading in its answer.
  void SlowMissingSensors(int seconds_each);
  // "-S FILE" refused, as by a tool that cannot read an SDR cache.
  void NoSdrCache();
  // Makes the command `key` wait before answering.
  void Delay(const std::string& key, int seconds);
  // The calls so far, in order.
  std::vector<FakeIpmitoolCall> Calls() const;
  std::vector<std::string> Keys() const;

 private:
  TempDir dir_{"fake-ipmitool"};
  std::string path_;
};

}  // namespace vardel::testing
