#pragma once

// Running the real vardel-agent executable: one-shot console commands, and server mode in
// the background with its standard output and error collected in files. Server mode also
// runs in the test's own process, with shorter periods, for the tests that follow a duty
// through several of its runs.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "command/server_mode.h"
#include "logs/logs.h"
#include "net/http_client.h"
#include "support/loopback.h"
#include "support/test_util.h"

namespace vardel::integration {

inline vardel::testing::CommandResult RunAgent(
    const std::vector<std::string>& args,
    std::vector<std::pair<std::string, std::string>> env = {}) {
  vardel::testing::CommandOptions options;
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(60);
  return vardel::testing::RunCommand(VARDEL_AGENT_BIN, args, options);
}

inline vardel::testing::CommandResult Curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "--max-time", "30", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  vardel::testing::CommandOptions options;
  options.timeout = std::chrono::seconds(40);
  return vardel::testing::RunCommand("/usr/bin/curl", all, options);
}

using vardel::testing::PickFreePort;
using vardel::testing::PollUntil;

// A request to one of the simulator's routes; its JSON answer, or null unless it was a 200.
inline Json Request(const std::string& method, const std::string& url,
                    const std::string& body = "") {
  net::HttpClientOptions options;
  options.verify_peer = false;  // the simulator's own loopback certificate
  options.timeout = std::chrono::seconds(10);
  net::HttpClient client(options);
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.has_body = !body.empty();
  auto [res, err] = client.Do(req);
  if (err || res.status != 200) return Json();
  auto [doc, perr] = JsonParse(res.body);
  return perr ? Json() : doc;
}

struct AgentConfig {
  std::string access_key = "ak";
  std::string secret_key = "sk";
  std::string vardel_api_host;
  std::string netinstall_api_host;
  std::string token;
  std::string extra;  // more YAML lines

  std::string Yaml() const {
    std::ostringstream y;
    y << "access_key: " << access_key << "\n"
      << "secret_key: " << secret_key << "\n"
      << "vardel_api_host: \"" << vardel_api_host << "\"\n"
      << "netinstall_api_host: \"" << netinstall_api_host << "\"\n"
      << "netinstall_api_token: \"" << token << "\"\n"
      << extra;
    return y.str();
  }
};

// vardel-agent -S on 127.0.0.1 with a socket in the test's directory, as a process of its
// own or in this one.
class Agent {
 public:
  Agent() = default;
  ~Agent() { StopInProcess(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Writes the configuration, starts the agent and waits until both its API and its socket
  // answer. Retries with another port when the chosen one was taken meanwhile.
  bool Start(const vardel::testing::TempDir& dir, const AgentConfig& cfg,
             std::vector<std::pair<std::string, std::string>> env = {},
             std::vector<std::string> extra_args = {}) {
    Prepare(dir, cfg);
    for (int attempt = 0; attempt < 3; ++attempt) {
      listen_ = "127.0.0.1:" + std::to_string(PickFreePort());
      process_ = std::make_unique<vardel::testing::BackgroundProcess>();
      vardel::testing::CommandOptions options;
      options.env = env;
      options.env.emplace_back("AGENT_LOG", log_);
      options.env.emplace_back("AGENT_OUT", out_);
      std::vector<std::string> args = {"-c",
                                       "exec \"$0\" \"$@\" >\"$AGENT_OUT\" 2>\"$AGENT_LOG\"",
                                       VARDEL_AGENT_BIN,
                                       "-S",
                                       "-c",
                                       config_,
                                       "-l",
                                       listen_,
                                       "-e",
                                       socket_};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      if (!process_->Start("/bin/sh", args, options).empty()) return false;
      bool up = PollUntil([&] {
        return Healthy() || process_->Wait(std::chrono::milliseconds(0)) !=
                                vardel::testing::BackgroundProcess::kStillRunning;
      });
      if (up && Healthy()) return PollUntil([&] { return SocketAnswers(); });
      if (log().find("address already in use") == std::string::npos) return false;
    }
    return false;
  }

  // The same server mode in this process, its duties at `periods`. Its log lines go to the
  // same file: standard error is sent there until the agent stops. `env` (the trusted roots,
  // for example) holds in this process meanwhile; the alert sinks are set up from it as the
  // program does at its start. Standard output (the access log) stays the test's own.
  bool StartInProcess(const vardel::testing::TempDir& dir, const AgentConfig& cfg,
                      const command::ServerModePeriods& periods,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Prepare(dir, cfg);
    for (const auto& [name, value] : env) {
      env_.push_back(std::make_unique<vardel::testing::EnvGuard>(name, value));
    }
    if (logs::Init()) return false;
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    saved_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (log_fd < 0 || saved_stderr_ < 0 || ::dup2(log_fd, 2) < 0) return false;
    ::close(log_fd);
    for (int attempt = 0; attempt < 3; ++attempt) {
      listen_ = "127.0.0.1:" + std::to_string(PickFreePort());
      mode_ = std::make_unique<command::ServerMode>(
          command::ServerModeOptions{listen_, config_, "", "", "", socket_, periods});
      if (mode_->Start()) return false;
      served_ = false;
      serve_ = std::thread([this] {
        (void)mode_->Serve();  // its failure shows as an agent that never answers
        served_ = true;
      });
      bool up = PollUntil([&] { return Healthy() || served_; });
      if (up && Healthy()) return PollUntil([&] { return SocketAnswers(); });
      StopServing();
      if (log().find("address already in use") == std::string::npos) return false;
    }
    return false;
  }

  bool Healthy() const {
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(2);
    net::HttpClient client(options);
    net::HttpRequest req;
    req.url = "http://" + listen_ + "/health";
    auto [res, err] = client.Do(req);
    return !err && res.status == 200;
  }

  bool SocketAnswers() const {
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(2);
    options.unix_socket = socket_;
    net::HttpClient client(options);
    net::HttpRequest req;
    req.url = "http://unix/api/info";
    auto [res, err] = client.Do(req);
    return !err && res.status == 200;
  }

  // Waits (bounded) for a line of standard output that `match` accepts.
  bool WaitForStdout(const std::function<bool(const std::string&)>& match) const {
    return PollUntil([&] {
      std::istringstream in(vardel::testing::ReadFileOrEmpty(out_));
      for (std::string line; std::getline(in, line);) {
        if (match(line)) return true;
      }
      return false;
    });
  }

  std::string log() const { return vardel::testing::ReadFileOrEmpty(log_); }
  std::string out() const { return vardel::testing::ReadFileOrEmpty(out_); }
  const std::string& listen() const { return listen_; }
  // `fleet-sim call POST path body` against the agent, signed with its own keys.
  vardel::testing::CommandResult Call(const std::string& path, const std::string& body) const {
    vardel::testing::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    return vardel::testing::RunCommand(
        VARDEL_FLEET_SIM_BIN, {"call", "POST", path, body, "--config", config_, "--addr", listen_},
        options);
  }
  const std::string& socket() const { return socket_; }
  const std::string& config() const { return config_; }
  // The agent's process (the shell execs it), or 0.
  int pid() const { return process_ ? process_->pid() : 0; }
  // Signals the agent and waits for it to end; the exit status, or -signal.
  int Stop(int signal_number) {
    return process_ ? process_->Stop(signal_number, std::chrono::seconds(30)) : 0;
  }
  // Stops the agent of StartInProcess and waits for every part of it.
  void StopInProcess() {
    StopServing();
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, 2);
      ::close(saved_stderr_);
      saved_stderr_ = -1;
    }
    if (!env_.empty()) {
      env_.clear();
      (void)logs::Init();  // the sinks of the test's own environment again
    }
  }

 private:
  void Prepare(const vardel::testing::TempDir& dir, const AgentConfig& cfg) {
    config_ = dir.WriteFile("config.yaml", cfg.Yaml());
    socket_ = dir.File("agent.sock");
    log_ = dir.File("agent.log");
    out_ = dir.File("agent.out");
  }

  void StopServing() {
    if (mode_) mode_->Shutdown();
    if (serve_.joinable()) serve_.join();
    mode_.reset();
  }

  std::string config_, socket_, log_, out_, listen_;
  std::unique_ptr<vardel::testing::BackgroundProcess> process_;
  std::unique_ptr<command::ServerMode> mode_;
  std::thread serve_;
  std::atomic<bool> served_{false};
  int saved_stderr_ = -1;
  std::vector<std::unique_ptr<vardel::testing::EnvGuard>> env_;
};

}  // namespace vardel::integration
