// How long one power scan of the registry takes when every BMC answers after a delay.
// All BMCs are read at the same time, so a scan should take about one delay, not the sum.
//
//   power_scan_bench [--servers N] [--delay-ms D] [--runs R] [--mode fake|redfish|both]
//   power_scan_bench --addresses FILE [--runs R] [--user U] [--password P] [--peer-pid PID]
//   ... [--metrics on|off] [--scrape-every-ms MS] [--auth basic|session|auto]
//
// fake:    in-process drivers that sleep D before answering (the scan's own overhead).
// redfish: real Redfish drivers against an in-process HTTPS BMC on 127.0.0.1 that answers
//          the system resource after D (adds connection set-up and TLS per driver).
// addresses: real Redfish drivers for the BMCs listed in FILE ("address manufacturer" per
//          line, e.g. fleet-sim's), built by the registry as in server mode. Prints the
//          build time, each scan's wall time, the time by which every BMC that answers
//          was read, and the process's threads and descriptors between scans. Each scan's
//          CPU time is printed for this process and, with --peer-pid, for the process
//          serving the BMCs: on one machine the two share the cores, and only the first is
//          the agent's cost.
// --metrics off: the scans record no per-server series (as before the agent had metrics);
// on (the default) they do, as in server mode. --scrape-every-ms: a metrics listener on
// 127.0.0.1 is scraped at that period while the scans run (its rendering counts in this
// process's CPU time). --auth: how the Redfish drivers authenticate (redfish_auth of server
// mode; with --addresses the sessions are ended after the measurements).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/null_bmc.h"
#include "support/x509_gen.h"
#include "worker/physical_servers_manager.h"

namespace {

using namespace vardel;
using Clock = std::chrono::steady_clock;

struct Options {
  int servers = 300;
  int delay_ms = 200;
  int runs = 5;
  std::string mode = "both";
  std::string addresses;
  std::string user = "admin";
  std::string password = "fleet-sim-bmc";
  int peer_pid = 0;
  bool metrics = true;
  int scrape_every_ms = 0;
  std::string auth = "basic";
};

// After the registry has its list: without metrics the fleet's series are dropped, so the
// scans' recording finds no server (what is left is one map look-up per reading).
void ApplyMetricsOption(const Options& o) {
  if (!o.metrics) vardel::metrics::Default().SetServers({});
}

// Scrapes a metrics listener at a fixed period for as long as it lives.
class Scraper {
 public:
  explicit Scraper(int every_ms) {
    if (every_ms <= 0) return;
    server_ = std::make_unique<vardel::metrics::MetricsServer>(vardel::metrics::Default());
    if (vardel::Error err = server_->Start("127.0.0.1:0")) {
      std::fprintf(stderr, "metrics listener: %s\n", err.message().c_str());
      std::exit(1);
    }
    thread_ = std::thread([this, every_ms] {
      vardel::net::HttpClientOptions options;
      options.timeout = std::chrono::seconds(10);
      vardel::net::HttpClient client(options);
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(every_ms), [this] { return stop_; })) {
        vardel::net::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/metrics";
        auto [res, err] = client.Do(req);
        if (!err && res.status == 200) {
          ++scrapes_;
          bytes_ = res.body.size();
        }
      }
    });
  }
  ~Scraper() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::printf("scrapes: %d, last %zu bytes\n", scrapes_, bytes_);
  }

 private:
  std::unique_ptr<vardel::metrics::MetricsServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int scrapes_ = 0;
  size_t bytes_ = 0;
};

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User + system CPU time of this process, in ms.
double OwnCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// User + system CPU time of another process, in ms (0 when it cannot be read).
double ProcessCpuMs(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The fields after the command name, which may hold spaces, start past its last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Answers power readings after a fixed delay, like a slow BMC.
class SleepyBMC : public testing::NullBMC {
 public:
  explicit SleepyBMC(std::chrono::milliseconds delay) : delay_(delay) {}
  Result<std::string> CollectPowerState() override {
    std::this_thread::sleep_for(delay_);
    return {bmc::kPowerOn, Error()};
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
  std::vector<double> cpus;
  size_t failed = 0;
  for (int r = 0; r < o.runs; ++r) {
    auto start = Clock::now();
    const double cpu0 = OwnCpuMs();
    auto scan = registry.ScanPowerStatus();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpus.push_back(OwnCpuMs() - cpu0);
    for (const auto& [name, s] : scan) {
      if (s.err) ++failed;
    }
    if (scan.size() != static_cast<size_t>(o.servers)) ++failed;
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "%-8s servers=%d delay=%dms runs=%d  first=%.1fms min=%.1fms median=%.1fms max=%.1fms  "
      "(one delay: %dms, sum of delays: %dms) failed readings=%zu cpu_median=%.1fms\n",
      label, o.servers, o.delay_ms, o.runs, ms.front(), sorted.front(), sorted[sorted.size() / 2],
      sorted.back(), o.delay_ms, o.servers * o.delay_ms, failed, Median(cpus));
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
  ApplyMetricsOption(o);
  Scraper scraper(o.scrape_every_ms);
  return Measure("fake", registry, o);
}

bool RunRedfish(const Options& o) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vardel-bench-" + std::to_string(::getpid()));
  vardel::testing::CertOptions cert_options;
  cert_options.key_type = vardel::testing::CertOptions::KeyType::kEcP256;
  auto [certs, cert_err] = vardel::testing::GenerateCertificates(dir.string(), cert_options);
  if (cert_err) {
    std::fprintf(stderr, "certificates: %s\n", cert_err.message().c_str());
    return false;
  }
  auto delay = std::chrono::milliseconds(o.delay_ms);
  auto router = std::make_shared<net::Router>();
  router->Handle("GET", "/redfish/v1/Systems/Self",
                 [delay](const net::ServerRequest&, net::ServerResponse& resp) {
                   std::this_thread::sleep_for(delay);
                   resp.SetJson(200, R"({"Id":"Self","PowerState":"On"})");
                 });
  net::HttpServerOptions server_options;
  server_options.access_log = false;
  bool ok = false;
  {
    net::HttpServer server(router, server_options);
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

bool RunAddresses(const Options& o) {
  std::vector<client::PhysicalServerConfig> list;
  {
    std::FILE* f = std::fopen(o.addresses.c_str(), "r");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", o.addresses.c_str());
      return false;
    }
    char address[512], manufacturer[128];
    while (std::fscanf(f, "%511s %127s", address, manufacturer) == 2) {
      list.push_back(
          {"server-" + std::to_string(list.size()), address, o.user, o.password, manufacturer});
    }
    std::fclose(f);
  }
  config::Config cfg;
  cfg.BMCTimeout = 10;
  worker::PhysicalServersManager registry(cfg);
  auto start = Clock::now();
  registry.UpdateServerConfigs(list);
  ApplyMetricsOption(o);
  Scraper scraper(o.scrape_every_ms);
  for (const auto& s : list) (void)registry.GetManager(s.PhysicalServerName);
  std::printf("servers=%zu drivers built in %.0f ms\n", list.size(), Ms(Clock::now() - start));
  std::vector<double> walls, cpus, peer_cpus;
  for (int r = 0; r < o.runs; ++r) {
    const double cpu0 = OwnCpuMs();
    const double peer0 = ProcessCpuMs(o.peer_pid);
    start = Clock::now();
    auto scan = registry.ScanPowerStatus();
    walls.push_back(Ms(Clock::now() - start));
    cpus.push_back(OwnCpuMs() - cpu0);
    peer_cpus.push_back(ProcessCpuMs(o.peer_pid) - peer0);
    size_t failed = 0;
    for (const auto& [name, s] : scan) failed += s.err ? 1 : 0;
    std::printf("scan %d: wall %.1f ms, cpu %.0f ms (peer %.0f ms), %zu readings, %zu failed\n",
                r + 1, walls.back(), cpus.back(), peer_cpus.back(), scan.size(), failed);
  }
  // Each reading's own completion time, straight on the drivers: with BMCs that hang, the
  // scan ends at their time-out, but every other reading must be in on time.
  std::vector<double> done_ms;
  std::mutex mu;
  std::condition_variable cv;
  size_t left = list.size(), answered = 0;
  start = Clock::now();
  std::vector<bmc::BMCManagerPtr> drivers;
  for (const auto& s : list) drivers.push_back(registry.GetManager(s.PhysicalServerName));
  for (auto& d : drivers) {
    d->CollectPowerStateAsync([&, d](Result<std::string> r) {
      std::lock_guard<std::mutex> g(mu);
      if (!r.err) {
        done_ms.push_back(Ms(Clock::now() - start));
        ++answered;
      }
      if (--left == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return left == 0; });
  }
  std::sort(done_ms.begin(), done_ms.end());
  if (!done_ms.empty()) {
    std::printf("answering BMCs: %zu of %zu, all read within %.1f ms (median %.1f ms)\n", answered,
                list.size(), done_ms.back(), done_ms[done_ms.size() / 2]);
  }
  const double wall_min = walls.empty() ? 0.0 : *std::min_element(walls.begin(), walls.end());
  std::printf(
      "RESULT scan_wall_min_ms=%.1f scan_wall_median_ms=%.1f answered_within_ms=%.1f "
      "scan_cpu_median_ms=%.0f peer_cpu_median_ms=%.0f threads=%zu fds=%zu\n",
      wall_min, Median(walls), done_ms.empty() ? 0.0 : done_ms.back(), Median(cpus),
      Median(peer_cpus), CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"));
  // While the drivers and the event loop live: their sessions are ended and waited for.
  (void)bmc::EndAllRedfishSessions(std::chrono::seconds(10));
  return true;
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
    } else if (key == "--addresses") {
      o.addresses = value;
      o.mode = "addresses";
    } else if (key == "--user") {
      o.user = value;
    } else if (key == "--password") {
      o.password = value;
    } else if (key == "--peer-pid") {
      o.peer_pid = std::atoi(value.c_str());
    } else if (key == "--metrics") {
      o.metrics = value != "off";
    } else if (key == "--scrape-every-ms") {
      o.scrape_every_ms = std::max(0, std::atoi(value.c_str()));
    } else if (key == "--auth") {
      o.auth = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  auto [auth, auth_err] = vardel::bmc::ParseRedfishAuth(o.auth);
  if (auth_err) {
    std::fprintf(stderr, "%s\n", auth_err.message().c_str());
    return 2;
  }
  vardel::bmc::SetDefaultRedfishAuth(auth);
  bool ok = true;
  if (o.mode == "fake" || o.mode == "both") ok = RunFake(o) && ok;
  if (o.mode == "redfish" || o.mode == "both") ok = RunRedfish(o) && ok;
  if (o.mode == "addresses") ok = RunAddresses(o);
  return ok ? 0 : 1;
}
