#include "command/bmc_diagnostics.h"

#include <iostream>

#include "base/format.h"
#include "base/json.h"

namespace vardel::command {

namespace {

bool MissingCredentials(const std::string& username, const std::string& password,
                        std::ostream& out) {
  if (!username.empty() && !password.empty()) return false;
  out << "Require username or password\n";
  return true;
}

using Collect = Result<std::unique_ptr<bmc::ServerInfo>> (bmc::BMCManager::*)();

void collectAndPrint(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer,
                     const DiagnosticEnv& env, Collect collect, const char* error_format) {
  std::ostream& out = *env.out;
  if (MissingCredentials(username, password, out)) return;
  bmc::BMCManagerPtr driver =
      env.factory(address, username, password, manufacturer, kBMCDiagnosticTimeout);
  Result<std::unique_ptr<bmc::ServerInfo>> info = ((*driver).*collect)();
  if (info.err) {
    out << Sprintf(error_format, info.err) << std::flush;
    return;
  }
  if (!info.value) {
    out << Sprintf(error_format, Error("no inventory returned")) << std::flush;
    return;
  }
  out << JsonMarshal(bmc::ToJson(*info.value), 1, '\t') << "\n" << std::flush;
}

}  // namespace

DiagnosticEnv DefaultDiagnosticEnv() { return {bmc::NewBMCManager, &std::cout}; }

void collectBMCInfo(const std::string& address, const std::string& username,
                    const std::string& password, const std::string& manufacturer,
                    const DiagnosticEnv& env) {
  collectAndPrint(address, username, password, manufacturer, env,
                  &bmc::BMCManager::CollectServerInfo, "Collect server info got error: %v\n");
}

void collectBMCPowerInfo(const std::string& address, const std::string& username,
                         const std::string& password, const std::string& manufacturer,
                         const DiagnosticEnv& env) {
  collectAndPrint(address, username, password, manufacturer, env,
                  &bmc::BMCManager::CollectServerBasicInfo,
                  "Collect server power info got error: %v\n");
}

std::string RenderVNCAnswer(const std::string& answer) {
  Result<Json> parsed = JsonParse(answer);
  if (parsed.err || !parsed.value.is_object()) return answer;
  // Json keeps object keys sorted, so the re-encoding lists them in byte order.
  return JsonMarshal(parsed.value, 1, '\t');
}

void updateVNCPassword(const std::string& address, const std::string& username,
                       const std::string& password, const std::string& manufacturer,
                       const std::string& vnc_password, const DiagnosticEnv& env) {
  std::ostream& out = *env.out;
  if (MissingCredentials(username, password, out)) return;
  bmc::BMCManagerPtr driver =
      env.factory(address, username, password, manufacturer, kBMCDiagnosticTimeout);
  Result<std::string> answer = driver->UpdateVNCPassword(vnc_password);
  if (answer.err) {
    out << Sprintf("Update VNC password got error: %v\n", answer.err) << std::flush;
    return;
  }
  out << Sprintf("Update VNC password success:\n%s\n", RenderVNCAnswer(answer.value)) << std::flush;
}

}  // namespace vardel::command
