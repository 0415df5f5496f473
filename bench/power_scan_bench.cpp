// How long one power scan of the registry takes when every BMC answers after a delay.
// All BMCs are read at the same time, so a scan should take about one delay, not the sum.
//
//   power_scan_bench [--servers N] [--delay-ms D] [--runs R] [--mode fake|redfish|both]
//
// fake:    in-process drivers that sleep D before answering (the scan's own overhead).
// redfish: real Redfish drivers against an in-process HTTPS BMC on 127.0.0.1 that answers
//          the system resource after D (adds connection set-up and TLS per driver).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/x509_gen.h"
#include "bmc/bmc_manager.h"
#include "config/config.h"
#include "worker/physical_servers_manager.h"

namespace {

using namespace vardel;
using Clock = std::chrono::steady_clock;

struct Options {
  int servers = 300;
  int delay_ms = 200;
  int runs = 5;
  std::string mode = "both";
};

// Answers power readings after a fixed delay, like a slow BMC.
class SleepyBMC : public bmc::BMCManager {
 public:
  explicit SleepyBMC(std::chrono::milliseconds delay) : delay_(delay) {}
  Error Close() override { return Error(); }
  Result<std::string> CollectPowerState() override {
    std::this_thread::sleep_for(delay_);
    return {bmc::kPowerOn, Error()};
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override {
    return {nullptr, Error("not used")};
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override {
    return {nullptr, Error("not used")};
  }
  bmc::DescribeMap Describe() override { return {}; }
  Error PowerOff() override { return Error(); }
  Error PowerOn() override { return Error(); }
  Error Restart() override { return Error(); }
  Error RestartFromCD(const std::string&) override { return Error(); }
  Error RestartFromHDD(const std::string&) override { return Error(); }
  Error RestartFromPxe(const std::string&) override { return Error(); }
  Error Shutdown() override { return Error(); }
  Error StartFromPxe(const std::string&) override { return Error(); }
  Result<std::string> UpdateVNCPassword(const std::string&) override {
    return {"", Error("not used")};
  }

 private:
  std::chrono::milliseconds delay_;
};

std::vector<client::PhysicalServerConfig> Fleet(int n, const std::string& address) {
  std::vector<client::PhysicalServerConfig> list;
  for (int i = 0; i < n; ++i) {
    // "nettrix" selects the fixed system path, so building a driver needs no discovery.
    list.push_back({"server-" + std::to_string(i), address, "admin", "secret", "nettrix"});
  }
  return list;
}

// Runs the scans and prints one line of figures. Returns false when a reading failed.
bool Measure(const char* label, worker::PhysicalServersManager& registry, const Options& o) {
  std::vector<double> ms;
  size_t failed = 0;
  for (int r = 0; r < o.runs; ++r) {
    auto start = Clock::now();
    auto scan = registry.ScanPowerStatus();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    for (const auto& [name, s] : scan) {
      if (s.err) ++failed;
    }
    if (scan.size() != static_cast<size_t>(o.servers)) ++failed;
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "%-8s servers=%d delay=%dms runs=%d  first=%.1fms min=%.1fms median=%.1fms max=%.1fms  "
      "(one delay: %dms, sum of delays: %dms) failed readings=%zu\n",
      label, o.servers, o.delay_ms, o.runs, ms.front(), sorted.front(), sorted[sorted.size() / 2],
      sorted.back(), o.delay_ms, o.servers * o.delay_ms, failed);
  return failed == 0;
}

bool RunFake(const Options& o) {
  config::Config cfg;
  cfg.BMCTimeout = 30;
  auto delay = std::chrono::milliseconds(o.delay_ms);
  worker::PhysicalServersManager registry(
      cfg, [delay](const std::string&, const std::string&, const std::string&, const std::string&,
                   int64_t) { return std::make_shared<SleepyBMC>(delay); });
  registry.UpdateServerConfigs(Fleet(o.servers, "fake"));
  return Measure("fake", registry, o);
}

bool RunRedfish(const Options& o) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vardel-bench-" + std::to_string(::getpid()));
  CertOptions cert_options;
  cert_options.key_type = CertOptions::KeyType::kEcP256;
  auto [certs, cert_err] = GenerateCertificates(dir.string(), cert_options);
  if (cert_err) {
    std::fprintf(stderr, "certificates: %s\n", cert_err.message().c_str());
    return false;
  }
  auto delay = std::chrono::milliseconds(o.delay_ms);
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/redfish/v1/Systems/Self",
                 [delay](const ServerRequest&, ServerResponse& resp) {
                   std::this_thread::sleep_for(delay);
                   resp.SetJson(200, R"({"Id":"Self","PowerState":"On"})");
                 });
  HttpServerOptions server_options;
  server_options.access_log = false;
  bool ok = false;
  {
    HttpServer server(router, server_options);
    Error err = server.ListenTcpTls("127.0.0.1:0", {certs.server_cert, certs.server_key, ""});
    if (!err) err = server.Start();
    if (err) {
      std::fprintf(stderr, "BMC server: %s\n", err.message().c_str());
    } else {
      config::Config cfg;
      cfg.BMCTimeout = 30;
      worker::PhysicalServersManager registry(cfg);
      registry.UpdateServerConfigs(
          Fleet(o.servers, "https://127.0.0.1:" + std::to_string(server.port())));
      ok = Measure("redfish", registry, o);
    }
  }
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--servers") {
      o.servers = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--delay-ms") {
      o.delay_ms = std::max(0, std::atoi(value.c_str()));
    } else if (key == "--runs") {
      o.runs = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--mode") {
      o.mode = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  bool ok = true;
  if (o.mode == "fake" || o.mode == "both") ok = RunFake(o) && ok;
  if (o.mode == "redfish" || o.mode == "both") ok = RunRedfish(o) && ok;
  return ok ? 0 : 1;
}
