#pragma once

// Peers for the API tests: a registry whose inventories carry chosen serial numbers, a
// control plane and an install service on loopback, and a small signed-request helper.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/sign.h"
#include "client/vardel_api_client.h"
#include "config/config.h"
#include "net/http_client.h"
#include "netinstall/netinstall_api.h"
#include "support/fake_http_server.h"
#include "worker/physical_servers_manager.h"
#include "worker/worker_fakes.h"

namespace vardel::api::testing {

using vardel::testing::FakeHttpServer;
using vardel::testing::FakeHttpServerOptions;
using vardel::testing::ScriptedAnswer;

// A registry holding `servers` (name -> serial number) with collected inventories, and
// `without_inventory`, whose BMCs never give one.
using Servers = std::map<std::string, std::string>;

class Registry {
 public:
  explicit Registry(const std::map<std::string, std::string>& servers,
                    const std::vector<std::string>& without_inventory = {}) {
    factory_.OnBuild([servers](worker::testing::FakeBMC& bmc) {
      for (const auto& [name, serial] : servers) {
        if (bmc.Address() != "https://bmc-" + name) continue;
        bmc::ServerInfo info;
        info.Manufacturer = "Acme";
        info.SerialNumber = serial;
        info.PowerState = bmc::kPowerOn;
        bmc.SetInfo(info);
      }
    });
    manager = std::make_shared<worker::PhysicalServersManager>(cfg_, factory_.Factory());
    std::vector<client::PhysicalServerConfig> list;
    for (const auto& [name, serial] : servers) list.push_back(worker::testing::Server(name));
    for (const auto& name : without_inventory) list.push_back(worker::testing::Server(name));
    manager->UpdateServerConfigs(list);
    manager->ScanServerInfos();
  }

  std::shared_ptr<worker::PhysicalServersManager> manager;

 private:
  config::Config cfg_ = worker::testing::TestConfig();
  worker::testing::FakeFactory factory_;
};

inline FakeHttpServerOptions TlsServer() {
  FakeHttpServerOptions options;
  options.tls = true;
  return options;
}

// A control plane over TLS (its certificate is not checked by the client).
struct ControlPlane {
  FakeHttpServer server{TlsServer()};
  std::shared_ptr<client::VardelAPIClient> client = [this] {
    net::HttpClientOptions options;
    options.verify_peer = false;
    options.timeout = std::chrono::seconds(10);
    return std::make_shared<client::VardelAPIClient>("127.0.0.1:" + std::to_string(server.port()),
                                                     "ak", "sk",
                                                     std::make_shared<net::HttpClient>(options));
  }();
};

// An install service over plain HTTP.
struct InstallService {
  FakeHttpServer server;
  std::shared_ptr<netinstall::NetInstallAPI> client = [this] {
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    return std::make_shared<netinstall::NetInstallAPI>(server.url(), "install-token",
                                                       std::make_shared<net::HttpClient>(options));
  }();
};

// Headers of a request signed for `now` with the given keys.
inline std::vector<std::pair<std::string, std::string>> SignedHeaders(
    const std::string& method, const std::string& path, SysTime now,
    const std::string& access_key = "ak", const std::string& secret_key = "sk") {
  std::string date = UnixDate(now);
  return {{"Date", date},
          {"Authorization",
           access_key + ":" + client::GenerateSign(method, path, date, secret_key, now)}};
}

}  // namespace vardel::api::testing
