#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "command/bmc_diagnostics.h"
#include "command/commands.h"
#include "command/dispatch.h"
#include "command/flags.h"

namespace vardel::command {

namespace {

struct Options {
  const bool* version;
  const bool* collect;
  const bool* collect_health;
  const bool* collect_power;
  const bool* server;
  const bool* show;
  const bool* reload;
  const bool* test_vnc;
  const bool* set_vnc;
  const bool* net_install;
  const bool* net_discard;
  const bool* report;
  const std::string* report_name;
  const std::string* address;
  const std::string* username;
  const std::string* password;
  const std::string* manufacturer;
  const std::string* config;
  const std::string* cert;
  const std::string* key;
  const std::string* ca;
  const std::string* listen;
  const std::string* socket;
  const std::string* vnc_address;
  const std::string* vnc_protocol;
  const std::string* vnc_password;
  const std::string* serial;
  const std::string* install_status;
  const std::string* discard_status;
  const bool* check;
  const std::string* timeout;
};

Options Define(FlagSet& fs) {
  Options o{};
  o.version = fs.Bool("v", false, "Show version");
  fs.Alias("version", "v");
  o.collect = fs.Bool("C", false, "Collect server info from BMC");
  o.collect_power = fs.Bool("I", false, "Collect server power info from BMC");
  o.collect_health = fs.Bool("H", false, "Collect server health, sensors and event log from BMC");
  o.server = fs.Bool("S", false, "Start in server mode");
  o.show = fs.Bool("D", false, "Show server current status");
  o.reload = fs.Bool("R", false, "Reload server physical server list");
  o.test_vnc = fs.Bool("T", false, "Test BMC VNC server");
  o.set_vnc = fs.Bool("V", false, "Set VNC password");
  o.net_install = fs.Bool("ni", false, "Update net install status");
  o.net_discard = fs.Bool("nd", false, "Update net discard status");
  o.report = fs.Bool("ri", false, "Report a server info");
  o.report_name = fs.String("rn", "", "Report server name");
  o.address = fs.String("A", "", "BMC IP address");
  o.username = fs.String("U", "", "BMC user name");
  o.password = fs.String("P", "",
                         std::string("BMC password (or the environment variable ") +
                             kPasswordVariable + ", unseen in the process list)");
  o.manufacturer = fs.String("M", "default", "BMC manufacturer");
  o.config = fs.String("c", "config.yaml", "Config file path");
  o.cert = fs.String("cert", "", "SSL certificate file");
  o.key = fs.String("key", "", "SSL key file");
  o.ca = fs.String("ca", "", "CA Root certificate file");
  o.listen = fs.String("l", "0.0.0.0:7443", "API server listen address");
  o.socket = fs.String("e", "/tmp/vardel-agent.socket", "Server status socket file");
  o.vnc_address = fs.String("va", "", "VNC server TCP address");
  o.vnc_protocol = fs.String("vp", "tcp", "VNC protocol, available value is 'tcp', 'tls', 'ssl'");
  o.vnc_password = fs.String("vs", "", "VNC password");
  o.serial = fs.String("sn", "",
                       "Physical server serial number, used by update net install/discard status");
  o.install_status = fs.String("si", "", "Net install status, used by update net install status");
  o.discard_status = fs.String("sd", "", "Net discard status, used by update net discard status");
  o.check = fs.Bool("check", false,
                    "With -S: load and check the configuration, print OK or every problem");
  o.timeout = fs.String("timeout", "",
                        "Time-out of the one-shot commands in seconds (default: each command's)");
  return o;
}

// A required option that is empty: its line, then the listing without a heading.
struct Required {
  const std::string* value;
  const char* missing_line;
};

// Stops at the first empty value, so the order of the list decides which line the user sees. With
// -A given but neither user name nor password, just "require BMC username" is printed.
bool CheckRequired(std::initializer_list<Required> required, const FlagSet& fs, std::ostream& out,
                   std::ostream& err) {
  for (const Required& r : required) {
    if (r.value->empty()) {
      // Flushed before the listing starts, so that the reason comes first when both streams go to
      // one terminal.
      out << r.missing_line << "\n" << std::flush;
      fs.PrintDefaults(err);
      return false;
    }
  }
  return true;
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.testVNCServer = testVNCServer;
  ops.collectBMCInfo = [](const std::string& a, const std::string& u, const std::string& p,
                          const std::string& m) { return collectBMCInfo(a, u, p, m); };
  ops.collectBMCPowerInfo = [](const std::string& a, const std::string& u, const std::string& p,
                               const std::string& m) { return collectBMCPowerInfo(a, u, p, m); };
  ops.collectBMCHealth = [](const std::string& a, const std::string& u, const std::string& p,
                            const std::string& m) { return collectBMCHealth(a, u, p, m); };
  ops.updateVNCPassword = [](const std::string& a, const std::string& u, const std::string& p,
                             const std::string& m,
                             const std::string& vs) { return updateVNCPassword(a, u, p, m, vs); };
  ops.showServerStates = showServerStates;
  ops.reloadServer = reloadServer;
  ops.reportServer = reportServer;
  ops.updateNetInstallStatus = updateNetInstallStatus;
  ops.updateNetDiscardStatus = updateNetDiscardStatus;
  ops.runServer = runServer;
  ops.checkConfig = checkConfig;
  ops.setTimeout = SetConsoleTimeout;
  return ops;
}

namespace {

int StatusOf(bool ok) { return ok ? kExitOK : kExitFailed; }

// -timeout: whole seconds from 1 to an hour; empty keeps each command's own.
bool ParseTimeout(const std::string& text, int64_t* seconds) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *seconds = std::stoll(text);
  return *seconds >= 1 && *seconds <= 3600;
}

}  // namespace

int Dispatch(const std::vector<std::string>& args, const std::string& program,
             const Operations& ops, std::ostream& out, std::ostream& err) {
  FlagSet fs(program);
  Options o = Define(fs);
  switch (fs.Parse(args, err)) {
    case FlagSet::Outcome::kHelp:
      return kExitOK;
    case FlagSet::Outcome::kError:
      return kExitUsage;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (!o.timeout->empty()) {
    int64_t seconds = 0;
    if (!ParseTimeout(*o.timeout, &seconds)) {
      err << "invalid value \"" << *o.timeout
          << "\" for -timeout: give whole seconds from 1 to 3600\n";
      fs.Usage(err);
      return kExitUsage;
    }
    if (ops.setTimeout) ops.setTimeout(seconds);
  }
  // Without -e, a packaged agent's socket is found where the package puts it.
  std::string socket = LocalSocketPath(*o.socket, fs.IsSet("e"));
  o.socket = &socket;

  // The command line is visible to every local user; the environment is not. -P, when
  // given, wins: it is the more explicit of the two.
  std::string password = *o.password;
  if (password.empty()) {
    if (const char* from_env = std::getenv(kPasswordVariable)) password = from_env;
  }
  o.password = &password;

  const Required bmc_required[] = {{o.address, "require BMC Address"},
                                   {o.username, "require BMC username"},
                                   {o.password, "require BMC password"}};
  auto bmc_ok = [&] {
    return CheckRequired({bmc_required[0], bmc_required[1], bmc_required[2]}, fs, out, err);
  };

  // Exactly one of these runs: the first whose option is set.
  if (*o.version) {
    out << Sprintf("vardel-agent version %s\n", kVersion) << std::flush;
    return kExitOK;
  }
  if (*o.test_vnc) {
    if (!CheckRequired({{o.vnc_address, "require VNC server address"}}, fs, out, err)) {
      return kExitUsage;
    }
    return StatusOf(ops.testVNCServer(*o.vnc_address, *o.vnc_protocol));
  }
  if (*o.collect) {
    if (!bmc_ok()) return kExitUsage;
    out << "vardel-agent collect BMC info\n" << std::flush;
    return StatusOf(ops.collectBMCInfo(*o.address, *o.username, *o.password, *o.manufacturer));
  }
  if (*o.collect_power) {
    if (!bmc_ok()) return kExitUsage;
    out << "vardel-agent collect BMC power info\n" << std::flush;
    return StatusOf(ops.collectBMCPowerInfo(*o.address, *o.username, *o.password, *o.manufacturer));
  }
  if (*o.collect_health) {
    if (!bmc_ok()) return kExitUsage;
    out << "vardel-agent collect BMC health\n" << std::flush;
    return StatusOf(ops.collectBMCHealth(*o.address, *o.username, *o.password, *o.manufacturer));
  }
  if (*o.show) {
    out << "vardel-agent show server state\n" << std::flush;
    return StatusOf(ops.showServerStates(*o.socket));
  }
  if (*o.report) {
    if (o.report_name->empty()) {
      out << "vardel-agent report server info require server name" << std::flush;
      return kExitUsage;
    }
    out << Sprintf("vardel-agent report server %s info\n", *o.report_name) << std::flush;
    return StatusOf(ops.reportServer(*o.socket, *o.report_name));
  }
  if (*o.reload) {
    out << "vardel-agent reload server\n" << std::flush;
    return StatusOf(ops.reloadServer(*o.socket));
  }

  // These combine: each runs when its option is set, in this order; the status is the
  // worst of theirs.
  int status = kExitOK;
  auto ran = [&status](bool ok) {
    if (!ok) status = std::max(status, kExitFailed);
  };
  if (*o.net_install) {
    out << "vardel-agent update net install status\n" << std::flush;
    if (!CheckRequired({{o.serial, "require serial number"}}, fs, out, err)) return kExitUsage;
    ran(ops.updateNetInstallStatus(*o.socket, *o.serial, *o.install_status));
  }
  if (*o.net_discard) {
    out << "vardel-agent update net discard status\n" << std::flush;
    if (!CheckRequired({{o.serial, "require serial number"}}, fs, out, err)) return kExitUsage;
    ran(ops.updateNetDiscardStatus(*o.socket, *o.serial, *o.discard_status));
  }
  if (*o.set_vnc) {
    if (!CheckRequired({bmc_required[0],
                        bmc_required[1],
                        bmc_required[2],
                        {o.vnc_password, "require VNC password"}},
                       fs, out, err)) {
      return kExitUsage;
    }
    out << "vardel-agent set VNC password\n" << std::flush;
    ran(ops.updateVNCPassword(*o.address, *o.username, *o.password, *o.manufacturer,
                              *o.vnc_password));
  }
  if (*o.check) {
    return std::max(status, StatusOf(ops.checkConfig(*o.config, *o.ca, *o.cert, *o.key)));
  }
  if (*o.server) {
    out << "vardel-agent run in server mode\n" << std::flush;
    ran(ops.runServer(*o.listen, *o.config, *o.ca, *o.cert, *o.key, *o.socket));
  }
  return status;
}

int Main(const std::vector<std::string>& args) {
  // The program path as it was started, for the usage heading.
  std::string program = program_invocation_name != nullptr ? program_invocation_name : "";
  int status = Dispatch(args, program, DefaultOperations(), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace vardel::command
