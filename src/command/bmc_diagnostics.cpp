#include "command/bmc_diagnostics.h"

#include <charconv>
#include <cmath>
#include <iostream>

#include "base/format.h"
#include "base/json.h"
#include "command/commands.h"
#include "worker/health_read.h"

namespace vardel::command {

namespace {

bool MissingCredentials(const std::string& username, const std::string& password,
                        std::ostream& out) {
  if (!username.empty() && !password.empty()) return false;
  out << "Require username or password\n";
  return true;
}

using Collect = Result<std::unique_ptr<bmc::ServerInfo>> (bmc::BMCManager::*)();

bool collectAndPrint(const std::string& address, const std::string& username,
                     const std::string& password, const std::string& manufacturer,
                     const DiagnosticEnv& env, Collect collect, const char* error_format) {
  std::ostream& out = *env.out;
  if (MissingCredentials(username, password, out)) return false;
  bmc::BMCManagerPtr driver = env.factory(address, username, password, manufacturer, env.timeout);
  Result<std::unique_ptr<bmc::ServerInfo>> info = ((*driver).*collect)();
  if (info.err) {
    out << Sprintf(error_format, info.err) << std::flush;
    return false;
  }
  if (!info.value) {
    out << Sprintf(error_format, Error("no inventory returned")) << std::flush;
    return false;
  }
  out << JsonMarshal(bmc::ToJson(*info.value), 1, '\t') << "\n" << std::flush;
  // Which of the BMC's computer systems that was, beside the record (stdout stays JSON).
  const bmc::DescribeMap describe = driver->Describe();
  if (auto id = describe.find("selfID"); id != describe.end() && !id->second.empty()) {
    auto others = describe.find("otherSystems");
    std::cerr << Sprintf("Computer system %s of %s read; the BMC serves %s other%s\n", id->second,
                         address, others == describe.end() ? "no" : others->second,
                         others != describe.end() && others->second == "1" ? "" : "s");
  }
  return true;
}

int64_t g_console_timeout = 0;

}  // namespace

bool collectBMCHealth(const std::string& address, const std::string& username,
                      const std::string& password, const std::string& manufacturer,
                      const DiagnosticEnv& env) {
  std::ostream& out = *env.out;
  if (MissingCredentials(username, password, out)) return false;
  bmc::BMCManagerPtr driver = env.factory(address, username, password, manufacturer, env.timeout);
  // Each reading is several requests (or tool runs), each bounded by the time-out.
  const worker::HealthNow now =
      worker::ReadHealthNow(*driver, std::chrono::seconds(env.timeout) * 8);
  (void)driver->Close();
  out << JsonMarshal(worker::ToJson(now, worker::kShownLogEntries), 1, '\t') << "\n";
  if (now.health.err) out << Sprintf("Collect server health got error: %v\n", now.health.err);
  if (now.log.err) out << Sprintf("Collect server event log got error: %v\n", now.log.err);
  out << std::flush;
  return !now.health.err && !now.log.err;
}

void SetConsoleTimeout(int64_t seconds) { g_console_timeout = seconds; }
int64_t ConsoleTimeout() { return g_console_timeout; }

DiagnosticEnv DefaultDiagnosticEnv() {
  return {bmc::NewBMCManager, &std::cout,
          g_console_timeout > 0 ? g_console_timeout : kBMCDiagnosticTimeout};
}

bool collectBMCInfo(const std::string& address, const std::string& username,
                    const std::string& password, const std::string& manufacturer,
                    const DiagnosticEnv& env) {
  return collectAndPrint(address, username, password, manufacturer, env,
                         &bmc::BMCManager::CollectServerInfo,
                         "Collect server info got error: %v\n");
}

bool collectBMCPowerInfo(const std::string& address, const std::string& username,
                         const std::string& password, const std::string& manufacturer,
                         const DiagnosticEnv& env) {
  return collectAndPrint(address, username, password, manufacturer, env,
                         &bmc::BMCManager::CollectServerBasicInfo,
                         "Collect server power info got error: %v\n");
}

namespace {

// A number as a double prints in the decoder's usual way: the shortest digits that read
// back, in exponent form below 1e-6 and from 1e21 on ("1e+21", "1e-7"), otherwise as a
// plain decimal padded with zeros (12345678901234567890 -> 12345678901234568000).
std::string DoubleText(double v) {
  // JSON has no NaN or infinity. They must leave here also because their text has no exponent for
  // the steps below to find.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision argument the shortest digits that read back are produced. That is at most
  // 24 characters for a double, so the buffer cannot run out.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-1.2345e+19"
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // A two-digit negative exponent loses its leading zero: "1e-07" -> "1e-7".
    size_t n = sci.size();
    // Longer exponents do not match: "1e-10" has '1' where the zero is sought, and "1e-100" has
    // '-' where the 'e' is sought.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Taken from the text rather than from a comparison with zero, so negative zero keeps its sign
  // and prints as "-0".
  std::string sign = sci.front() == '-' ? "-" : "";
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = std::stoi(sci.substr(e + 1));
  if (mag == 0) return sign + "0";
  // 0.00025 arrives as "2.5e-04": exponent -4 gives three zeros before the digits "25", hence
  // "0.00025".
  if (exponent < 0)
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // Number of digits before the decimal point. "1.5e+03" gives whole = 4 and digits "15", so two
  // zeros are added for "1500"; "1.2345e+03" has five digits and is split into "1234.5".
  size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Tab-indented like JsonMarshal(value, 1, '\t'), with every number printed as a double.
// Decoded documents are at most kMaxJsonDepth deep, which bounds the recursion.
void RenderValue(const Json& value, int level, std::string* out) {
  // The caller has already indented the first line of `value`. Children go one level deeper, and
  // the closing bracket returns to `level`.
  auto newline = [&](int at) {
    *out += '\n';
    out->append(static_cast<size_t>(at), '\t');
  };
  // Integers take this path too, so those beyond 2^53 can be rounded: 9007199254740993 prints as
  // 9007199254740992. Empty objects and arrays skip the branches below and are marshalled without
  // inner line breaks.
  if (value.is_number()) {
    *out += DoubleText(value.get<double>());
  } else if (value.is_object() && !value.empty()) {
    *out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) *out += ',';
      first = false;
      newline(level + 1);
      *out += JsonMarshal(Json(it.key()));
      *out += ": ";
      RenderValue(*it, level + 1, out);
    }
    newline(level);
    *out += '}';
  } else if (value.is_array() && !value.empty()) {
    *out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) *out += ',';
      first = false;
      newline(level + 1);
      RenderValue(element, level + 1, out);
    }
    newline(level);
    *out += ']';
  } else {
    *out += JsonMarshal(value);
  }
}

}  // namespace

std::string RenderVNCAnswer(const std::string& answer) {
  Result<Json> parsed = JsonParse(answer);
  // Valid JSON that is not an object, such as an array or a bare number, is returned as received,
  // just like text that does not parse.
  if (parsed.err || !parsed.value.is_object()) return answer;
  // Json keeps object keys sorted, so the re-encoding lists them in byte order.
  std::string out;
  RenderValue(parsed.value, 0, &out);
  return out;
}

bool updateVNCPassword(const std::string& address, const std::string& username,
                       const std::string& password, const std::string& manufacturer,
                       const std::string& vnc_password, const DiagnosticEnv& env) {
  std::ostream& out = *env.out;
  if (MissingCredentials(username, password, out)) return false;
  bmc::BMCManagerPtr driver = env.factory(address, username, password, manufacturer, env.timeout);
  Result<std::string> answer = driver->UpdateVNCPassword(vnc_password);
  if (answer.err) {
    out << Sprintf("Update VNC password got error: %v\n", answer.err) << std::flush;
    return false;
  }
  out << Sprintf("Update VNC password success:\n%s\n", RenderVNCAnswer(answer.value)) << std::flush;
  return true;
}

}  // namespace vardel::command
