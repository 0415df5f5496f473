// The mistakes operators make most, against the real executable: the exit status, the line
// it prints and its level; the journal's priority prefixes; one agent per socket and
// configuration; SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "base/timefmt.h"
#include "client/sign.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::CommandResult;
using vardel::testing::PollUntil;
using vardel::testing::TempDir;

constexpr char kGood[] =
    "access_key: ak\nsecret_key: sk\nvardel_api_host: 127.0.0.1:1\n"
    "netinstall_api_host: http://127.0.0.1:1\n";

// The log line holding `text`, or "".
std::string LineWith(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos
                                             : end - (start == std::string::npos ? 0 : start + 1));
}

TEST(OperatorDayTest, MistakesExitNonZeroWithTheReasonAtErrorLevel) {
  TempDir dir("vardel-op");
  const std::string sock = dir.File("a.sock");
  const std::string listen = "127.0.0.1:" + std::to_string(PickFreePort());
  struct Case {
    std::string name;
    std::string config;  // written to config.yaml; empty: no file
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard error (a log line) or, with level 0, standard output
    char level;        // 'E' or 'I' for a log line; 0 for standard output
  };
  const std::string cfg = dir.File("config.yaml");
  const Case cases[] = {
      {"missing configuration",
       "",
       {"-S", "-c", dir.File("none.yaml")},
       1,
       "Load config file got error: open " + dir.File("none.yaml"),
       'E'},
      {"empty control plane host",
       "access_key: ak\nsecret_key: sk\nvardel_api_host: \"\"\n",
       {"-S", "-c", cfg},
       1,
       "Load config file got error: vardel_api_host is empty: it is required",
       'E'},
      {"key given twice",
       std::string(kGood) + "access_key: other\n",
       {"-S", "-c", cfg},
       1,
       "key access_key is given twice, on lines 1 and 5",
       'E'},
      {"client CA without a certificate",
       kGood,
       {"-S", "-c", cfg, "-ca", cfg},
       1,
       "needs cert_file and key_file (or -cert and -key)",
       'E'},
      {"check mode, good", kGood, {"-S", "-c", cfg, "-check"}, 0, "OK\n", 0},
      {"check mode, misspelt key",
       std::string(kGood) + "secret_kye: x\n",
       {"-S", "-c", cfg, "-check"},
       1,
       cfg + ": line 5: unknown key secret_kye is ignored (did you mean secret_key?)\n",
       0},
      {"check mode, every problem",
       "access_key: \"\"\nvardel_api_host: h\n",
       {"-check", "-c", cfg},
       1,
       "access_key is empty: it is required\n" + cfg + ": secret_key is empty: it is required\n",
       0},
      {"check mode, a time-out out of range",
       std::string(kGood) + "bmc_timeout: -1\n",
       {"-check", "-c", cfg},
       1,
       "bmc_timeout -1 is out of range",
       0},
      {"missing BMC password",
       "",
       {"-C", "-A", "192.0.2.1", "-U", "admin"},
       2,
       "require BMC password\n",
       0},
      {"unknown option", "", {"-S", "-config", cfg}, 2, "", 0},
      {"no agent for -D", "", {"-D", "-e", sock}, 1, "Error: ", 0},
      {"-R without an agent", "", {"-R", "-e", sock}, 1, "connect: no such file or directory", 0},
      {"a BMC that does not answer",
       "",
       {"-C", "-A", "127.0.0.1:1", "-U", "u", "-P", "p", "-timeout", "2"},
       1,
       "Collect server info got error: ",
       0},
      {"bad -timeout", "", {"-C", "-A", "a", "-U", "u", "-P", "p", "-timeout", "10s"}, 2, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty()) dir.WriteFile("config.yaml", c.config);
    std::vector<std::string> args = c.args;
    if (args[0] == "-S") args.insert(args.end(), {"-l", listen, "-e", sock});
    CommandResult r = RunAgent(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    if (c.level == 0) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    } else {
      const std::string line = LineWith(r.err, c.text);
      ASSERT_NE(line, "") << r.err;
      EXPECT_EQ(line[0], c.level) << line;
    }
    if (args[0] == "-S") {
      struct stat st {};
      EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "the state socket was created";
    }
  }
}

TEST(OperatorDayTest, UnknownKeyIsAnErrorLineWithTheClosestKey) {
  TempDir dir("vardel-op");
  const std::string cfg = dir.WriteFile("config.yaml", std::string(kGood) + "bmc_timout: 5\n");
  const std::string listen = "127.0.0.1:" + std::to_string(PickFreePort());
  // The configuration is usable, so the start goes on; a taken port then ends it.
  const int holder = vardel::testing::ListenLoopback(0, 1);
  const std::string taken = "127.0.0.1:" + std::to_string(vardel::testing::LocalPort(holder));
  CommandResult r = RunAgent({"-S", "-c", cfg, "-l", taken, "-e", dir.File("a.sock")});
  ::close(holder);
  EXPECT_EQ(r.exit_status, 1);
  const std::string line =
      LineWith(r.err, "line 5: unknown key bmc_timout is ignored (did you mean bmc_timeout?)");
  ASSERT_NE(line, "") << r.err;
  EXPECT_EQ(line[0], 'E');
}

// Standard error is the journal when JOURNAL_STREAM names its file: each line then starts
// with the journal's priority, the rest of it unchanged.
TEST(OperatorDayTest, JournalPriorityPrefixes) {
  TempDir dir("vardel-op");
  const std::string log = dir.File("journal.log");
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "another stream");
    vardel::testing::CommandOptions options;
    options.env = {{"LOG", log}, {"OTHER", journal ? log : dir.path()}};
    const std::string script =
        "exec 2>\"$LOG\"; JOURNAL_STREAM=$(stat -c %d:%i \"$OTHER\") exec \"$0\" -S -c "
        "missing.yaml -e " +
        dir.File("a.sock");
    CommandResult r =
        vardel::testing::RunCommand("/bin/sh", {"-c", script, VARDEL_AGENT_BIN}, options);
    EXPECT_EQ(r.exit_status, 1);
    const std::string text = vardel::testing::ReadFileOrEmpty(log);
    const std::string version = LineWith(text, "vardel-agent version: ");
    const std::string failure = LineWith(text, "Load config file got error: ");
    ASSERT_NE(version, "") << text;
    ASSERT_NE(failure, "") << text;
    if (journal) {
      EXPECT_EQ(version.substr(0, 4), "<6>I") << version;
      EXPECT_EQ(failure.substr(0, 4), "<3>E") << failure;
    } else {
      EXPECT_EQ(version[0], 'I') << version;
      EXPECT_EQ(failure[0], 'E') << failure;
      EXPECT_EQ(text.find("<3>"), std::string::npos);
      EXPECT_EQ(text.find("<6>"), std::string::npos);
    }
  }
}

class RunningAgentDayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentConfig cfg;
    cfg.vardel_api_host = "127.0.0.1:1";
    cfg.netinstall_api_host = "http://127.0.0.1:1";
    cfg.extra = "bmc_timeout: 30\n";
    ASSERT_TRUE(agent.Start(dir, cfg)) << agent.log();
  }

  TempDir dir{"vardel-op"};
  Agent agent;
};

TEST_F(RunningAgentDayTest, SecondAgentForTheSameSocketOrConfigurationRefusesToStart) {
  const std::string listen = "127.0.0.1:" + std::to_string(PickFreePort());
  const std::string pid = std::to_string(agent.pid());
  CommandResult same_socket =
      RunAgent({"-S", "-c", agent.config(), "-l", listen, "-e", agent.socket()});
  EXPECT_EQ(same_socket.exit_status, 1);
  const std::string line = LineWith(same_socket.err, "another vardel-agent (process " + pid +
                                                         ") already runs with the state "
                                                         "socket " +
                                                         agent.socket());
  ASSERT_NE(line, "") << same_socket.err;
  EXPECT_EQ(line[0], 'E');

  CommandResult same_config =
      RunAgent({"-S", "-c", agent.config(), "-l", listen, "-e", dir.File("other.sock")});
  EXPECT_EQ(same_config.exit_status, 1);
  EXPECT_NE(same_config.err.find("already runs with the configuration " + agent.config()),
            std::string::npos)
      << same_config.err;
  // The first one still serves its socket.
  EXPECT_TRUE(agent.SocketAnswers());
}

TEST_F(RunningAgentDayTest, LocalCommandsThatFailExitOne) {
  CommandResult r = RunAgent({"-ri", "-rn", "nosuch", "-e", agent.socket()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Cannot find server nosuch"), std::string::npos) << r.out;
  // The control plane does not answer: the pull -R waited for failed, and says why.
  r = RunAgent({"-R", "-e", agent.socket()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Reload physical server list got error: "), std::string::npos) << r.out;
  r = RunAgent({"-D", "-e", agent.socket()});
  EXPECT_EQ(r.exit_status, 0) << r.out;
}

TEST_F(RunningAgentDayTest, HangupReloadsTheConfiguration) {
  dir.WriteFile("config.yaml",
                "access_key: other\nsecret_key: sk\nvardel_api_host: \"127.0.0.1:1\"\n"
                "netinstall_api_host: \"http://127.0.0.1:1\"\nbmc_timeout: 5\n"
                "health_interval: 0\n");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(PollUntil([&] {
    return agent.log().find("bmc_timeout is now 5 s (was 30 s)") != std::string::npos;
  })) << agent.log();
  EXPECT_NE(agent.log().find("health_interval is now 0 s (was 300 s), from the next sweep"),
            std::string::npos)
      << agent.log();
  EXPECT_NE(agent.log().find("Reload config file: access_key changed, in effect for requests "
                             "from now on"),
            std::string::npos)
      << agent.log();
  EXPECT_TRUE(agent.Healthy());

  // A broken file changes nothing and the agent runs on.
  dir.WriteFile("config.yaml", "bmc_timeout: 7\nbmc_timeout: 8\n");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(PollUntil([&] {
    return agent.log().find("the running configuration stays") != std::string::npos;
  })) << agent.log();
  const std::string line = LineWith(agent.log(), "Reload config file got error: ");
  EXPECT_EQ(line[0], 'E') << line;
  EXPECT_NE(line.find("key bmc_timeout is given twice, on lines 1 and 2"), std::string::npos);
  EXPECT_EQ(agent.log().find("bmc_timeout is now 7"), std::string::npos);
  EXPECT_TRUE(agent.Healthy());
}

// The HTTP status of a request to the running agent signed with `secret`.
std::string SignedStatus(const Agent& agent, const std::string& secret) {
  const std::string path = "/api/notify/update_servers";
  const SysTime now = SystemNow();
  const std::string date = UnixDate(now);
  CommandResult r =
      Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "Date: " + date, "-H",
            "Authorization: ak:" + client::GenerateSign("POST", path, date, secret, now),
            "http://" + agent.listen() + path});
  return r.out;
}

// A signed console request to a loopback port; what the relay decided is in the log.
void AskConsole(const Agent& agent, int port) {
  const auto now = std::chrono::system_clock::now();
  const std::string date = UnixDate(now);
  Curl({"-o",
        "/dev/null",
        "-H",
        "Connection: Upgrade",
        "-H",
        "Upgrade: websocket",
        "-H",
        "Sec-WebSocket-Version: 13",
        "-H",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "-G",
        "--data-urlencode",
        "auth=" + client::GenerateSign("GET", "/vnc", date, "sk2", now),
        "--data-urlencode",
        "date=" + date,
        "--data-urlencode",
        "address=127.0.0.1",
        "--data-urlencode",
        "port=" + std::to_string(port),
        "--data-urlencode",
        "protocol=tcp",
        "http://" + agent.listen() + "/vnc"});
}

TEST_F(RunningAgentDayTest, HangupChangesKeysAndConsoleNetworksInPlace) {
  ASSERT_EQ(SignedStatus(agent, "sk"), "200");
  const int console = PickFreePort();
  dir.WriteFile("config.yaml",
                "access_key: ak\nsecret_key: sk2\nvardel_api_host: \"127.0.0.1:1\"\n"
                "netinstall_api_host: \"http://127.0.0.1:1\"\nbmc_timeout: 30\n");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(PollUntil([&] {
    return agent.log().find(
               "Reload config file: secret_key changed, in effect for requests "
               "from now on") != std::string::npos;
  })) << agent.log();
  EXPECT_EQ(agent.log().find("sk2"), std::string::npos) << "a secret in the log";
  EXPECT_EQ(SignedStatus(agent, "sk"), "403");
  EXPECT_EQ(SignedStatus(agent, "sk2"), "200");

  // Loopback consoles are refused until the networks allow them.
  AskConsole(agent, console);
  ASSERT_TRUE(PollUntil([&] {
    return agent.log().find("(not in vnc_allowed_networks)") != std::string::npos;
  })) << agent.log();
  dir.WriteFile("config.yaml",
                "access_key: ak\nsecret_key: sk2\nvardel_api_host: \"127.0.0.1:1\"\n"
                "netinstall_api_host: \"http://127.0.0.1:1\"\nbmc_timeout: 30\n"
                "vnc_allowed_networks: [\"127.0.0.0/8\"]\n");
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(PollUntil([&] {
    return agent.log().find("Reload config file: vnc_allowed_networks changed") !=
           std::string::npos;
  })) << agent.log();
  AskConsole(agent, console);
  EXPECT_TRUE(PollUntil([&] {
    return agent.log().find("VNC connect to 127.0.0.1:" + std::to_string(console)) !=
           std::string::npos;
  })) << agent.log();
  // Nothing listens there: the relay's audit line says so.
  EXPECT_TRUE(PollUntil([&] {
    return agent.log().find("Order console start of server - (BMC 127.0.0.1:" +
                            std::to_string(console) + ") from 127.0.0.1:") != std::string::npos;
  })) << agent.log();
  EXPECT_NE(LineWith(agent.log(), "Order console start").find(": failed: dial tcp 127.0.0.1:"),
            std::string::npos)
      << agent.log();
  EXPECT_TRUE(agent.Healthy());
}

}  // namespace
}  // namespace vardel::integration
