// The agent in server mode while its peers misbehave, one after the other, in one run:
// the control plane down and back, answering 500 and answering garbage; the install service
// down; a BMC that stops in the middle of an answer and one that answers 10 MiB; an alert
// webhook that never answers. Throughout, /health must answer promptly, the healthy BMC's
// power changes must reach the control plane, and a report made while the control plane
// was away must arrive once it is back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/loopback.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using namespace std::chrono_literals;
using vardel::testing::BackgroundProcess;
using vardel::testing::CommandResult;
using vardel::testing::TempDir;

using vardel::testing::ConnectLoopback;
using vardel::testing::ListenLoopback;
using vardel::testing::LocalPort;

// A TCP forwarder on loopback that can be taken down (its port refuses connections and
// open connections are cut) and brought back on the same port.
class Forwarder {
 public:
  explicit Forwarder(int target_port) : target_(target_port) {
    listener_ = ListenLoopback(0);
    port_ = LocalPort(listener_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& [a, b] : pairs_) close(a), close(b);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

  void Down() {
    std::lock_guard lock(mu_);
    close(listener_);
    listener_ = -1;
    for (auto& [a, b] : pairs_) close(a), close(b);
    pairs_.clear();
  }
  bool Up() {
    std::lock_guard lock(mu_);
    listener_ = ListenLoopback(port_);
    return listener_ >= 0;
  }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mu_);
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard lock(mu_);
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == listener_) {
          int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (in < 0) continue;
          int out = ConnectLoopback(target_);
          if (out < 0) {
            close(in);
            continue;
          }
          pairs_.emplace_back(in, out);
          continue;
        }
        auto it = std::find_if(pairs_.begin(), pairs_.end(),
                               [&](auto& pr) { return pr.first == p.fd || pr.second == p.fd; });
        if (it == pairs_.end()) continue;  // cut by Down meanwhile
        int to = it->first == p.fd ? it->second : it->first;
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof buf);
        bool ok = n > 0;
        for (ssize_t off = 0; ok && off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          ok = w > 0;
          off += w;
        }
        if (!ok) {
          close(it->first), close(it->second);
          pairs_.erase(it);
        }
      }
    }
  }

  const int target_;
  int port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A webhook that takes connections and requests and never answers.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ListenLoopback(0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) held_.push_back(fd);
          ++accepted_;
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }
  int port() const { return LocalPort(listener_); }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Asks /health every 200 ms and keeps the slowest answer (a failed one counts as 10 s).
class HealthWatch {
 public:
  explicit HealthWatch(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] {
      net::HttpClientOptions options;
      options.timeout = 10s;
      net::HttpClient client(options);
      while (!stop_) {
        net::HttpRequest req;
        req.url = url_;
        auto start = std::chrono::steady_clock::now();
        auto [res, err] = client.Do(req);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (err || res.status != 200) took = 10s;
        slowest_ms_ = std::max<int64_t>(slowest_ms_, took.count());
        ++asked_;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~HealthWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t slowest_ms() const { return slowest_ms_; }
  int asked() const { return asked_; }

 private:
  std::string url_;
  std::atomic<int64_t> slowest_ms_{0};
  std::atomic<int> asked_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FaultMatrixTest : public ::testing::Test {
 protected:
  Json Received(const std::string& kind) {
    Json doc = Request("GET", endpoints["control-plane"] + "/sim/received?kind=" + kind);
    return doc.is_object() && doc.contains("received") ? doc["received"] : Json::array();
  }

  // The highest sequence number the control plane has recorded so far.
  int64_t LastSeq() {
    Json doc = Request("GET", endpoints["control-plane"] + "/sim/received");
    int64_t last = 0;
    if (doc.is_object() && doc["received"].is_array()) {
      for (const Json& e : doc["received"]) last = std::max(last, e.value("seq", int64_t{0}));
    }
    return last;
  }

  // The state a power report after `since` gave `server`, or "".
  std::string ReportedPower(const std::string& server, int64_t since) {
    std::string state;
    for (const Json& e : Received("power")) {
      if (e.value("seq", int64_t{0}) <= since || !e["body"].is_array()) continue;
      for (const Json& r : e["body"]) {
        if (r.value("physical_server_name", "") == server) state = r.value("power_state", "");
      }
    }
    return state;
  }

  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir{"vardel-faults"};
  BackgroundProcess sim;
  std::map<std::string, std::string> endpoints;
  Agent agent;
};

TEST_F(FaultMatrixTest, AgentKeepsItsDutiesWhilePeersFail) {
  // BMC 1 stops in the middle of its answers, BMC 2 leads each with 10 MiB of white space.
  ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                      {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--bmcs=3",
                       "--bmc-stall=1", "--bmc-huge=2"},
                      {}),
            "");
  ASSERT_TRUE(sim.WaitForLine("READY", 60s));
  endpoints = vardel::testing::SimEndpoints(sim.lines());
  ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control"));
  Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
  Json install = Request("GET", endpoints["sim"] + "/shared?key=install-service");
  ASSERT_TRUE(cp.is_object() && install.is_object());
  const std::string cp_host = cp.value("host", "");
  Forwarder cp_link(std::stoi(cp_host.substr(cp_host.rfind(':') + 1)));
  SilentListener webhook;
  const int install_down = PickFreePort();  // nothing listens there

  AgentConfig cfg;
  cfg.access_key = cp.value("access_key", "");
  cfg.secret_key = cp.value("secret_key", "");
  cfg.vardel_api_host = "127.0.0.1:" + std::to_string(cp_link.port());
  cfg.netinstall_api_host = "https://127.0.0.1:" + std::to_string(install_down);
  cfg.token = install.value("token", "");
  cfg.extra = "bmc_timeout: 5\n";
  const std::string hook_secret = "hook-secret-5b1e";
  const auto started = std::chrono::steady_clock::now();
  // In this process, with a power scan every few seconds instead of every minute.
  command::ServerModePeriods periods;
  periods.power_check = 3s;
  ASSERT_TRUE(
      agent.StartInProcess(dir, cfg, periods,
                           {{"SSL_CERT_FILE", dir.File("sim/ca.pem")},
                            {"FEISHU_HOOK", "http://127.0.0.1:" + std::to_string(webhook.port()) +
                                                "/open-apis/bot/v2/hook/" + hook_secret}}))
      << agent.log();
  HealthWatch health("http://" + agent.listen() + "/health");

  // 1. The first power scan after the list came: the healthy and the 10 MiB BMC are
  // read, the stalled one fails after the BMC time-out, and all three are reported,
  // although every error line goes to a webhook that never answers.
  ASSERT_TRUE(PollUntil([&] { return ReportedPower("server-00", 0) == "On"; }, 120s))
      << agent.log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(PollUntil([&] { return ReportedPower("server-02", 0) == "On"; }, 5s));
  EXPECT_TRUE(PollUntil([&] { return ReportedPower("server-01", 0) == "Unknown"; }, 5s));
  EXPECT_TRUE(PollUntil([&] { return webhook.accepted() > 0; }, 20s));

  // 2. The control plane goes away; a power change is made and the agent asked to report.
  cp_link.Down();
  ASSERT_TRUE(Request("POST", endpoints["bmc-control"] + "/sim/bmcs/power",
                      R"({"index": 0, "power": "Off"})")
                  .is_object());
  const size_t failed_before = Count(agent.log(), "Report power status got error");
  CommandResult nudge = agent.Call("/api/notify/power_state", "{}");
  ASSERT_EQ(nudge.exit_status, 0) << nudge.out << nudge.err;
  ASSERT_TRUE(PollUntil(
      [&] { return Count(agent.log(), "Report power status got error") > failed_before; }, 30s))
      << agent.log();

  // 3. It comes back answering 500 twice to power reports, then well: the queued report
  // must arrive.
  const int64_t back = LastSeq();
  ASSERT_TRUE(Request("POST", endpoints["control-plane"] + "/sim/fail",
                      R"({"path":"/api/agent/power","status":500,"count":2})")
                  .is_object());
  ASSERT_TRUE(cp_link.Up());
  EXPECT_TRUE(PollUntil([&] { return ReportedPower("server-00", back) == "Off"; }, 60s))
      << agent.log();

  // 4. A server list that is not JSON: the agent keeps the list it has, and its next
  // report still covers all three servers.
  ASSERT_TRUE(Request("POST", endpoints["control-plane"] + "/sim/fail",
                      R"({"path":"/api/agent/physical_servers","status":200,"count":1})")
                  .is_object());
  const size_t pull_errors = Count(agent.log(), "Get physical server list got error");
  ASSERT_EQ(agent.Call("/api/notify/update_servers", "{}").exit_status, 0);
  ASSERT_TRUE(PollUntil(
      [&] { return Count(agent.log(), "Get physical server list got error") > pull_errors; }, 30s))
      << agent.log();
  const int64_t after_garbage = LastSeq();
  ASSERT_EQ(agent.Call("/api/notify/power_state", "{}").exit_status, 0);
  EXPECT_TRUE(PollUntil(
      [&] {
        return ReportedPower("server-00", after_garbage) == "Off" &&
               ReportedPower("server-02", after_garbage) == "On" &&
               !ReportedPower("server-01", after_garbage).empty();
      },
      60s))
      << agent.log();

  // 5. The install service is down: an install is refused promptly with the service's
  // error, not held.
  Json servers = Request("GET", endpoints["control-plane"] + "/sim/servers");
  ASSERT_TRUE(servers.is_array() && !servers.empty());
  const Json& s0 = servers[0];
  const auto asked = std::chrono::steady_clock::now();
  CommandResult install_call = agent.Call(
      "/api/netinstall/install",
      R"({"bmc_address":")" + s0.value("bmc_address", "") + R"(","bmc_username":")" +
          s0.value("bmc_username", "") + R"(","bmc_password":")" + s0.value("bmc_password", "") +
          R"(","sn":"SN-F1","image":"ubuntu-22.04","password":"root-secret",)"
          R"("restart_mode":"UEFI","ips":[{"mac":"aa:bb","ip":"10.1.0.5","netmask":"255.255.255.0"}]})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(install_call.out.find("\"Success\""), std::string::npos) << install_call.out;
  EXPECT_NE(install_call.out.find("Prepare net install configuration got error"), std::string::npos)
      << install_call.out;
  EXPECT_NE(agent.log().find("127.0.0.1:" + std::to_string(install_down)), std::string::npos)
      << agent.log();

  health.Stop();
  EXPECT_GT(health.asked(), 20);
  // Every /health answer came promptly, whichever peer was failing.
  EXPECT_LT(health.slowest_ms(), 3000);
  // The webhook's path is its secret: it never appears in the log.
  EXPECT_EQ(agent.log().find(hook_secret), std::string::npos);
}

// --- The control plane away: refusing connections, then hanging ---

// The control plane goes away twice, for `VARDEL_CP_AWAY_SECONDS` (10 by default) each:
// first refusing every connection, then hanging (taking every request, answering none).
// Power changes are made meanwhile, one of them right as it comes back. Every change must
// reach it within one scan period of its return, and no state may follow a newer one of
// the same server: the last state it holds for every server is the BMC's. With
// VARDEL_FAULTS_REAL_AGENT set, the real executable runs at its own periods (a scan every
// minute) instead of this process at a scan every 3 s.
TEST_F(FaultMatrixTest, ControlPlaneAwayLosesNoPowerChangeAndKeepsTheOrder) {
  ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                      {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--bmcs=3"}, {}),
            "");
  ASSERT_TRUE(sim.WaitForLine("READY", 60s));
  endpoints = vardel::testing::SimEndpoints(sim.lines());
  ASSERT_TRUE(endpoints.count("control-plane") && endpoints.count("bmc-control"));
  Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
  ASSERT_TRUE(cp.is_object());
  const std::string cp_host = cp.value("host", "");
  Forwarder cp_link(std::stoi(cp_host.substr(cp_host.rfind(':') + 1)));
  const char* away_env = std::getenv("VARDEL_CP_AWAY_SECONDS");
  const auto away = std::chrono::seconds(away_env != nullptr ? std::atoi(away_env) : 10);
  const bool real_agent = std::getenv("VARDEL_FAULTS_REAL_AGENT") != nullptr;

  AgentConfig cfg;
  cfg.access_key = cp.value("access_key", "");
  cfg.secret_key = cp.value("secret_key", "");
  cfg.vardel_api_host = "127.0.0.1:" + std::to_string(cp_link.port());
  cfg.netinstall_api_host = "https://127.0.0.1:" + std::to_string(PickFreePort());
  cfg.extra = "bmc_timeout: 5\nvardel_api_timeout: 3\n";
  command::ServerModePeriods periods;
  periods.power_check = 3s;
  const auto scan_period = real_agent ? std::chrono::seconds(60) : periods.power_check;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"SSL_CERT_FILE", dir.File("sim/ca.pem")}};
  ASSERT_TRUE(real_agent ? agent.Start(dir, cfg, env)
                         : agent.StartInProcess(dir, cfg, periods, env))
      << agent.log();
  HealthWatch health("http://" + agent.listen() + "/health");

  std::map<std::string, std::string> bmc = {
      {"server-00", "On"}, {"server-01", "On"}, {"server-02", "On"}};
  // The states the control plane holds from the reports after `since`, applied in order;
  // `stale` names a server for which another state came after its present BMC state.
  auto held = [&](int64_t since, std::string* stale) {
    std::map<std::string, std::string> states;
    std::map<std::string, bool> settled;
    for (const Json& e : Received("power")) {
      if (e.value("seq", int64_t{0}) <= since || !e["body"].is_array()) continue;
      for (const Json& r : e["body"]) {
        const std::string name = r.value("physical_server_name", "");
        const std::string state = r.value("power_state", "");
        if (settled[name] && state != bmc[name] && stale != nullptr) *stale = name;
        settled[name] = settled[name] || state == bmc[name];
        states[name] = state;
      }
    }
    return states;
  };
  ASSERT_TRUE(PollUntil([&] { return held(0, nullptr) == bmc; }, 120s)) << agent.log();

  auto set_power = [&](int index, const std::string& state) -> size_t {
    const std::string name = "server-0" + std::to_string(index);
    const size_t seen = Count(agent.log(), "{" + name + " " + state + "}");
    EXPECT_TRUE(
        Request("POST", endpoints["bmc-control"] + "/sim/bmcs/power",
                R"({"index": )" + std::to_string(index) + R"(, "power": ")" + state + R"("})")
            .is_object());
    bmc[name] = state;
    return seen;
  };
  auto outage = [&](const std::string& mode) {
    ASSERT_TRUE(
        Request("POST", endpoints["control-plane"] + "/sim/outage", R"({"mode":")" + mode + R"("})")
            .is_object());
  };
  struct Phase {
    std::string name;
    std::function<void()> leave, back;
    std::vector<std::pair<int, std::string>> during;  // each seen by a scan before the next
    std::pair<int, std::string> at_return;            // made as the control plane returns
  };
  const Phase phases[] = {
      {"refusing",
       [&] { cp_link.Down(); },
       // The port may be held a moment: an attempt to reach it while nothing listened
       // can connect to itself (the kernel picked the same port as its own end).
       [&] { ASSERT_TRUE(PollUntil([&] { return cp_link.Up(); }, 15s)); },
       {{0, "Off"}, {1, "Off"}, {0, "On"}},
       {2, "Off"}},
      {"hanging",
       [&] { outage("hang"); },
       [&] { outage("none"); },
       {{1, "On"}, {2, "On"}, {0, "Off"}},
       {0, "On"}},
  };
  // Whether a power report after `since` gave `name` the state `state`.
  auto reported = [&](int64_t since, const std::string& name, const std::string& state) {
    for (const Json& e : Received("power")) {
      if (e.value("seq", int64_t{0}) <= since || !e["body"].is_array()) continue;
      for (const Json& r : e["body"]) {
        if (r.value("physical_server_name", "") == name && r.value("power_state", "") == state) {
          return true;
        }
      }
    }
    return false;
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const auto left = std::chrono::steady_clock::now();
    phase.leave();
    const int64_t before = LastSeq();
    std::map<std::string, std::string> changed;  // the agent read these while it was away
    for (const auto& [index, state] : phase.during) {
      const std::string name = "server-0" + std::to_string(index);
      const size_t seen = set_power(index, state);
      changed[name] = state;
      ASSERT_TRUE(
          PollUntil([&] { return Count(agent.log(), "{" + name + " " + state + "}") > seen; },
                    scan_period + 30s))
          << agent.log();
    }
    // Whatever is left of the time away.
    PollUntil([&] { return std::chrono::steady_clock::now() - left >= away; }, away + 1s);
    EXPECT_EQ(held(before, nullptr), (std::map<std::string, std::string>{}))
        << "nothing was taken while away";
    changed.erase("server-0" + std::to_string(phase.at_return.first));
    set_power(phase.at_return.first, phase.at_return.second);
    phase.back();
    const auto returned = std::chrono::steady_clock::now();
    auto since_return = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - returned);
    };
    // The changes read while away, then also the one made as it returned (which a scan
    // must read first).
    ASSERT_TRUE(PollUntil(
        [&] {
          for (const auto& [name, state] : changed) {
            if (!reported(before, name, state)) return false;
          }
          return true;
        },
        scan_period + 60s))
        << agent.log();
    const auto known_took = since_return();
    std::string stale;
    ASSERT_TRUE(PollUntil([&] { return held(before, &stale) == bmc; }, scan_period + 60s))
        << agent.log();
    const auto took = since_return();
    std::printf(
        "control plane %s for %llds (scan every %llds): the changes read while away delivered "
        "%lld ms after its return, every change (also the one made at its return) %lld ms\n",
        phase.name.c_str(), static_cast<long long>(away.count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(scan_period).count()),
        static_cast<long long>(known_took.count()), static_cast<long long>(took.count()));
    std::fflush(stdout);
    EXPECT_LT(took, scan_period + 3s);
    // A while longer (a scan and a retry pause): nothing older may follow.
    PollUntil([&] { return !stale.empty() || held(before, &stale) != bmc; }, scan_period + 6s);
    EXPECT_EQ(stale, "") << agent.log();
    EXPECT_EQ(held(0, nullptr), bmc) << agent.log();
  }
  health.Stop();
  EXPECT_LT(health.slowest_ms(), 3000);
}

// The agent's process (the test starts it through a shell that execs it): found by the
// configuration path on its command line, which is unique to the test's directory.
int AgentPid(const std::string& config_path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = vardel::testing::ReadFileOrEmpty(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("vardel-agent") != std::string::npos &&
        cmdline.find(config_path) != std::string::npos && cmdline.find("-S") != std::string::npos) {
      return std::stoi(name);
    }
  }
  return -1;
}

// Resident memory of a process in KiB (VmRSS), or -1.
int64_t RssKiB(int pid) {
  std::istringstream in(
      vardel::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Open descriptors of a process, or -1.
int64_t Descriptors(int pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A loopback connection to `port`, non-blocking once connected; -1 on failure.
int ConnectTo(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Outsiders with no credential: many connections, each offering a 1 MiB body behind an
// unsigned head, then silent connections holding every slot. The agent's memory and
// descriptors stay bounded, /health (on the watcher's open connection) and the state
// socket keep answering, and the duties that need BMC and control-plane connections go on.
TEST_F(FaultMatrixTest, UnauthenticatedFloodLeavesTheAgentBoundedAndWorking) {
  ASSERT_EQ(sim.Start(VARDEL_FLEET_SIM_BIN,
                      {"--state-dir=" + dir.File("sim"), "--stdin-eof-exit", "--bmcs=2"}, {}),
            "");
  ASSERT_TRUE(sim.WaitForLine("READY", 60s));
  endpoints = vardel::testing::SimEndpoints(sim.lines());
  ASSERT_TRUE(endpoints.count("control-plane"));
  Json cp = Request("GET", endpoints["sim"] + "/shared?key=control-plane");
  ASSERT_TRUE(cp.is_object());
  constexpr int kCap = 64;
  AgentConfig cfg;
  cfg.access_key = cp.value("access_key", "");
  cfg.secret_key = cp.value("secret_key", "");
  cfg.vardel_api_host = cp.value("host", "");
  cfg.netinstall_api_host = "https://127.0.0.1:" + std::to_string(PickFreePort());
  cfg.extra = "bmc_timeout: 5\napi_max_connections: " + std::to_string(kCap) + "\n";
  // Memory is what is measured: under AddressSanitizer, freed memory held in its quarantine
  // would count as the agent's (the option is ignored by other builds).
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  ASSERT_TRUE(agent.Start(
      dir, cfg, {{"SSL_CERT_FILE", dir.File("sim/ca.pem")}, {"ASAN_OPTIONS", asan_options}}))
      << agent.log();
  const int pid = AgentPid(agent.config());
  ASSERT_GT(pid, 0);
  const int port = std::stoi(agent.listen().substr(agent.listen().rfind(':') + 1));
  HealthWatch health("http://" + agent.listen() + "/health");
  ASSERT_TRUE(PollUntil([&] { return health.asked() >= 3; }, 20s));
  const int64_t rss_before = RssKiB(pid);
  const int64_t fds_before = Descriptors(pid);
  ASSERT_GT(rss_before, 0);
  ASSERT_GT(fds_before, 0);

  // 1. 400 connections each push an unsigned head and as much of 1 MiB as the agent takes.
  constexpr int kFlood = 400;
  constexpr size_t kBody = size_t{1024} * 1024;
  const std::string head =
      "POST /api/power/on HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
      "\r\n\r\n";
  struct Client {
    int fd;
    size_t sent;
  };
  std::vector<Client> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = ConnectTo(port);
    if (fd >= 0) flood.push_back({fd, 0});
  }
  const std::string chunk(64 * 1024, 'b');
  int64_t rss_peak = 0;
  int64_t fds_peak = 0;
  const auto flood_until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < flood_until) {
    bool any = false;
    for (Client& c : flood) {
      if (c.fd < 0 || c.sent >= head.size() + kBody) continue;
      any = true;
      const std::string& what = c.sent < head.size() ? head : chunk;
      size_t offset = c.sent < head.size() ? c.sent : 0;
      size_t want = std::min(what.size() - offset, head.size() + kBody - c.sent);
      ssize_t n = send(c.fd, what.data() + offset, want, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        close(c.fd);
        c.fd = -1;
      }
    }
    rss_peak = std::max(rss_peak, RssKiB(pid));
    fds_peak = std::max(fds_peak, Descriptors(pid));
    if (!any) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 20; ++i) {  // the agent may still be reading what was sent
    rss_peak = std::max(rss_peak, RssKiB(pid));
    fds_peak = std::max(fds_peak, Descriptors(pid));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(rss_peak - rss_before, 50 * 1024) << "KiB before " << rss_before;
  // The cap, and a few for the BMC and control-plane connections made meanwhile.
  EXPECT_LE(fds_peak - fds_before, kCap + 16) << "before " << fds_before;
  for (Client& c : flood) {
    if (c.fd >= 0) close(c.fd);
  }

  // 2. Silent connections take every slot: one more is closed at once, while the state
  // socket, a reload that reads the BMCs and reports to the control plane, and /health on
  // the watcher's connection all go on.
  std::vector<int> silent;
  for (int i = 0; i < kCap + 16; ++i) {
    int fd = ConnectTo(port);
    if (fd >= 0) silent.push_back(fd);
  }
  bool refused = PollUntil(
      [&] {
        int fd = ConnectTo(port);
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        char byte;
        bool closed = poll(&p, 1, 500) == 1 && recv(fd, &byte, 1, 0) <= 0;
        close(fd);
        return closed;
      },
      5s);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(agent.SocketAnswers());
  const int64_t before_reload = LastSeq();
  net::HttpClientOptions socket_options;
  socket_options.timeout = 30s;
  socket_options.unix_socket = agent.socket();
  net::HttpClient state(socket_options);
  net::HttpRequest reload;
  reload.method = "POST";
  reload.url = "http://unix/api/reload";
  auto [reloaded, reload_err] = state.Do(reload);
  EXPECT_FALSE(reload_err) << reload_err.message();
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_TRUE(PollUntil(
      [&] {
        for (const Json& e : Received("server_infos")) {
          if (e.value("seq", int64_t{0}) > before_reload) return true;
        }
        return false;
      },
      30s))
      << agent.log();
  EXPECT_LE(Descriptors(pid) - fds_before, kCap + 16);
  for (int fd : silent) close(fd);

  // 3. Once the outsiders are gone, signed calls are served again.
  EXPECT_TRUE(
      PollUntil([&] { return agent.Call("/api/notify/power_state", "{}").exit_status == 0; }, 30s))
      << agent.log();
  health.Stop();
  EXPECT_GT(health.asked(), 10);
  EXPECT_LT(health.slowest_ms(), 3000);
}

}  // namespace
}  // namespace vardel::integration
