// "fleet-sim call METHOD PATH [BODY]": one signed request to a running agent's remote API,
// with the access and secret keys read from the agent's own configuration file, so that a
// person can drive the API by hand.
//
//   fleet-sim call POST /api/netinstall/status '{"sn":"SN1"}' --config agent.yaml
//       --addr 127.0.0.1:7443
//
// Options (as "--name value" or "--name=value"):
//   --config FILE  the agent's configuration file (default config.yaml)
//   --addr H:P     the agent's listen address (default 127.0.0.1:7443)
//   --https        speak HTTPS (the server certificate is checked against SSL_CERT_FILE)
//   --token        send the install-service token instead of a signature
//   --timeout S    give up after S seconds (1..3600, default 120)
// The answer body goes to standard output, "HTTP <status>" to standard error. Exit status:
// 0 for a 2xx answer, 1 for any other answer, 2 for a usage or transport failure.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "client/sign.h"
#include "config/config.h"
#include "net/http_client.h"
#include "sim_module.h"

namespace vardel::fleetsim {

namespace {

constexpr char kUsage[] =
    "usage: fleet-sim call METHOD PATH [BODY] [--config FILE] [--addr HOST:PORT] [--https] "
    "[--token] [--timeout SECONDS]\n";

struct CallArgs {
  std::string method;
  std::string target;  // path with an optional query
  std::string body;
  bool has_body = false;
  std::string config = "config.yaml";
  std::string addr = "127.0.0.1:7443";
  bool https = false;
  bool token = false;
  int timeout_s = 120;
};

Result<CallArgs> parseCallArgs(const std::vector<std::string>& args) {
  static const std::set<std::string> kValued = {"config", "addr", "timeout"};
  static const std::set<std::string> kFlags = {"https", "token"};
  CallArgs out;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    std::string key = a.substr(2);
    std::string value;
    bool has_value = false;
    if (size_t eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
      has_value = true;
    }
    if (kFlags.contains(key)) {
      bool on = !has_value || value == "true" || value == "1";
      (key == "https" ? out.https : out.token) = on;
      continue;
    }
    if (!kValued.contains(key)) return {{}, Error("unknown option --" + key)};
    if (!has_value) {
      if (i + 1 >= args.size()) return {{}, Error("option --" + key + " needs a value")};
      value = args[++i];
    }
    if (key == "timeout") {
      const bool digits = !value.empty() && value.size() <= 4 &&
                          std::all_of(value.begin(), value.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
      const int seconds = digits ? std::stoi(value) : 0;
      if (seconds < 1 || seconds > 3600) {
        return {{}, Error("--timeout needs whole seconds from 1 to 3600")};
      }
      out.timeout_s = seconds;
      continue;
    }
    (key == "config" ? out.config : out.addr) = value;
  }
  if (positional.size() < 2 || positional.size() > 3) {
    return {{}, Error("METHOD and PATH are required")};
  }
  out.method = positional[0];
  for (char& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.target = positional[1];
  if (out.target.empty() || out.target.front() != '/') {
    return {{}, Error("PATH must start with /")};
  }
  if (positional.size() == 3) {
    out.body = positional[2];
    out.has_body = true;
  }
  return {out, Error()};
}

int runCall(const std::vector<std::string>& args) {
  auto [call, err] = parseCallArgs(args);
  if (err) {
    std::cerr << "fleet-sim call: " << err.message() << "\n" << kUsage;
    return 2;
  }
  config::Config cfg = config::NewConfig(call.config);
  if (Error load = cfg.Reload()) {
    std::cerr << "fleet-sim call: load " << call.config << ": " << load.message() << "\n";
    return 2;
  }

  net::HttpRequest req;
  req.method = call.method;
  req.url = (call.https ? "https://" : "http://") + call.addr + call.target;
  if (call.token) {
    req.headers.emplace_back("Authorization", cfg.NetInstallAPIToken);
  } else {
    // The signature covers the path only, never the query.
    const std::string path = call.target.substr(0, call.target.find('?'));
    const SysTime now = SystemNow();
    const std::string date = UnixDate(now);
    req.headers.emplace_back("Date", date);
    req.headers.emplace_back(
        "Authorization",
        cfg.AccessKey + ":" + client::GenerateSign(call.method, path, date, cfg.SecretKey, now));
  }
  if (call.has_body || call.method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = call.body;
    req.has_body = true;
  }

  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(call.timeout_s);
  net::HttpClient http(options);
  auto [res, send_err] = http.Do(req);
  if (send_err) {
    std::cerr << "fleet-sim call: " << send_err.message() << "\n";
    return 2;
  }
  std::cerr << "HTTP " << res.status << "\n";
  std::cout << res.body << "\n" << std::flush;
  return res.status >= 200 && res.status < 300 ? 0 : 1;
}

}  // namespace

FLEET_SIM_SUBCOMMAND(call, "one signed request to an agent's remote API", runCall);

}  // namespace vardel::fleetsim
