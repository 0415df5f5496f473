// The real vardel-agent executable in server mode, driven by its own console commands and by
// curl, against peers on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "client/sign.h"
#include "command/dispatch.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::integration {
namespace {

using vardel::testing::CommandResult;
using vardel::testing::FakeHttpServer;
using vardel::testing::FakeHttpServerOptions;
using vardel::testing::ReadFileOrEmpty;
using vardel::testing::ScriptedAnswer;
using vardel::testing::TempDir;

const std::string kVersionLine = std::string("vardel-agent version: ") + command::kVersion;

TEST(ServerModeTest, MissingConfigurationStartsNothing) {
  TempDir dir("vardel-sm");
  const std::string socket = dir.File("agent.sock");
  CommandResult r =
      RunAgent({"-S", "-c", dir.File("missing.yaml"), "-l", "127.0.0.1:0", "-e", socket});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "vardel-agent run in server mode\n");
  EXPECT_NE(r.err.find(kVersionLine), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Load config file got error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.yaml"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Start HTTP"), std::string::npos) << r.err;
  struct stat st {};
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "socket created";
}

TEST(ServerModeTest, ConsoleCommandsWithoutAgent) {
  TempDir dir("vardel-sm");
  const std::string socket = dir.File("nobody.sock");
  struct Case {
    std::vector<std::string> args;
    std::string announcement;
  };
  const Case cases[] = {
      {{"-D"}, "vardel-agent show server state\n"},
      {{"-R"}, "vardel-agent reload server\n"},
      {{"-ri", "-rn", "node1"}, "vardel-agent report server node1 info\n"},
      {{"-ni", "-sn", "SN1", "-si", "Finished"}, "vardel-agent update net install status\n"},
      {{"-nd", "-sn", "SN1"}, "vardel-agent update net discard status\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-e", socket});
    CommandResult r = RunAgent(args);
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_EQ(r.out.rfind(c.announcement, 0), 0u) << r.out;
    std::string rest = r.out.substr(c.announcement.size());
    EXPECT_EQ(rest.rfind("Error: ", 0), 0u) << rest;
    EXPECT_NE(rest.find(socket), std::string::npos) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  }
}

TEST(ServerModeTest, ListenAddressInUseEndsServerMode) {
  TempDir dir("vardel-sm");
  const int holder = vardel::testing::ListenLoopback(0, 1);
  ASSERT_GE(holder, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(vardel::testing::LocalPort(holder));

  // Peers that never answer: the start must not wait for them.
  std::string config = dir.WriteFile("config.yaml",
                                     "access_key: ak\nsecret_key: sk\n"
                                     "vardel_api_host: 127.0.0.1:1\n"
                                     "netinstall_api_host: http://127.0.0.1:1\n");
  CommandResult r = RunAgent({"-S", "-c", config, "-l", listen, "-e", dir.File("a.sock")});
  ::close(holder);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("Start HTTP API server on " + listen), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] Start API server got error: listen tcp " + listen +
                       ": bind: address already in use"),
            std::string::npos)
      << r.err;
  // Both are error lines: a unit in a restart loop shows why under `journalctl -p err`.
  for (const char* text : {"] Start API server got error: ", "] Server Stopped"}) {
    const size_t at = r.err.find(text);
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t line = r.err.rfind('\n', at);
    EXPECT_EQ(r.err[line == std::string::npos ? 0 : line + 1], 'E') << text;
  }
}

TEST(ServerModeTest, CommandLineTlsOverrides) {
  TempDir dir("vardel-sm");
  vardel::testing::CertFiles certs = vardel::testing::EcCertificates(dir.File("pki"));
  std::string config =
      dir.WriteFile("config.yaml",
                    "access_key: ak\nsecret_key: sk\n"
                    "vardel_api_host: 127.0.0.1:1\n"
                    "netinstall_api_host: http://127.0.0.1:1\n"
                    "cert_file: " +
                        certs.server_cert + "\n" + "key_file: " + certs.server_key + "\n");
  const std::string listen = "127.0.0.1:" + std::to_string(PickFreePort());
  const std::string missing_ca = dir.File("missing-ca.pem");
  // -cert alone leaves the configured pair in force (HTTPS); -ca alone replaces the CA file,
  // which cannot be read: the configuration is refused before any port is opened.
  CommandResult r = RunAgent({"-S", "-c", config, "-l", listen, "-e", dir.File("a.sock"), "-cert",
                              dir.File("other.pem"), "-ca", missing_ca});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Load config file got error: ca_cert_file " + missing_ca +
                       " cannot be read: no such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Start HTTPS API server on "), std::string::npos) << r.err;
}

// ---- A running agent against a scripted control plane and install service ----

class RunningAgentTest : public ::testing::Test {
 protected:
  // The control plane's answers are set before the agent starts, because the agent pulls its
  // server list at once. That list is empty, which is why the tests below get "Cannot find server"
  // for any name or serial number. The control plane speaks TLS with a test certificate, so the
  // agent is given its CA through SSL_CERT_FILE.
  void SetUp() override {
    cp.SetDefault("POST", "/api/agent/physical_servers", ScriptedAnswer::Json(200, "[]"));
    cp.SetFallback(ScriptedAnswer::Json(200, "{}"));
    AgentConfig cfg;
    cfg.vardel_api_host = "127.0.0.1:" + std::to_string(cp.port());
    cfg.netinstall_api_host = install.url();
    cfg.token = "install-token";
    ASSERT_TRUE(agent.Start(dir, cfg, {{"SSL_CERT_FILE", cp.certs().ca_cert}})) << agent.log();
  }

  // Members are destroyed in reverse order: the agent goes first, then the two servers it talks
  // to, and the directory with its files last.
  TempDir dir{"vardel-sm"};
  // The lambda fills in the options before the server is constructed, so the member can be
  // initialised in place.
  FakeHttpServer cp{[] {
    FakeHttpServerOptions options;
    options.tls = true;
    return options;
  }()};
  FakeHttpServer install;
  Agent agent;
};

TEST_F(RunningAgentTest, StartsInOrderAndPullsAtOnce) {
  ASSERT_TRUE(cp.WaitForRequests(1, std::chrono::seconds(20)));
  EXPECT_FALSE(cp.Requests("POST", "/api/agent/physical_servers").empty());
  // The first health report comes only after a full period.
  EXPECT_TRUE(cp.Requests("POST", "/api/agent/health").empty());

  const std::string log = agent.log();
  size_t version = log.find(kVersionLine);
  size_t state = log.find("Start state server on " + agent.socket());
  size_t api = log.find("Start HTTP API server on " + agent.listen());
  // These checks are needed before the comparison below: find returns npos, the largest size_t,
  // for a missing line, so an absent API line would satisfy EXPECT_LT by itself.
  EXPECT_NE(version, std::string::npos) << log;
  EXPECT_NE(state, std::string::npos) << log;
  EXPECT_NE(api, std::string::npos) << log;
  EXPECT_LT(version, api);
}

TEST_F(RunningAgentTest, ConsoleShowsStateAndPushesStatus) {
  CommandResult show = RunAgent({"-D", "-e", agent.socket()});
  // Only the start of the output is fixed here. The end is checked separately, where an empty
  // WatchDogs list must be the last member.
  ASSERT_EQ(show.out.rfind("vardel-agent show server state\n{\n    \"Servers\": {", 0), 0u)
      << show.out;
  EXPECT_NE(show.out.find("    \"WatchDogs\": []\n}\n"), std::string::npos) << show.out;

  CommandResult push = RunAgent({"-ni", "-sn", "SN-x", "-si", "Installing", "-e", agent.socket()});
  EXPECT_EQ(push.out,
            "vardel-agent update net install status\n"
            "{\n    \"Message\": \"Cannot find server by serial number SN-x\"\n}\n");

  // Without -sd the status is sent empty: the agent asks the install service itself.
  install.SetDefault("GET", "/api/v1/vardel/discard/status",
                     ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":""}})"));
  CommandResult discard = RunAgent({"-nd", "-sn", "SN-y", "-e", agent.socket()});
  EXPECT_EQ(discard.out,
            "vardel-agent update net discard status\n"
            "{\n    \"Message\": \"Empty status\"\n}\n");
  auto asked = install.Requests("GET", "/api/v1/vardel/discard/status");
  // Exactly one query shows that the "Empty status" reply came after the agent had asked the
  // service, and asked once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].QueryValue("serialNumber"), "SN-y");

  CommandResult report = RunAgent({"-ri", "-rn", "node1", "-e", agent.socket()});
  EXPECT_EQ(report.out,
            "vardel-agent report server node1 info\n"
            "{\n    \"Message\": \"Cannot find server node1\"\n}\n");

  CommandResult reload = RunAgent({"-R", "-e", agent.socket()});
  EXPECT_EQ(reload.out, "vardel-agent reload server\n{\n    \"Status\": \"OK\"\n}\n");
}

TEST_F(RunningAgentTest, RemoteApiOverCurl) {
  const std::string base = "http://" + agent.listen();
  CommandResult health = Curl({base + "/health"});
  EXPECT_EQ(health.out, "{\n    \"Status\": \"OK\",\n    \"Message\": \"\"\n}");

  // The -w option makes curl append a newline and the status code to the body. The expected text
  // is therefore the body "404 page not found", with no newline of its own, followed by "\n404".
  CommandResult missing = Curl({"-w", "\n%{http_code}", base + "/nowhere"});
  EXPECT_EQ(missing.out, "404 page not found\n404");

  // The install service's token, no Date header.
  CommandResult token =
      Curl({"-w", "\n%{http_code}", "-X", "POST", "-H", "Authorization: install-token", "-d",
            R"({"sn":"SN-x","status":"Installing"})", base + "/api/netinstall/update_status"});
  EXPECT_EQ(token.out, "{\n    \"Message\": \"Cannot find server by serial number SN-x\"\n}\n400");

  // A signed query reaches the install service.
  install.SetDefault("GET", "/api/v1/vardel/discard/status",
                     ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Wiping"}})"));
  const std::string path = "/api/netdiscard/status";
  const SysTime now = SystemNow();
  const std::string date = UnixDate(now);
  // The signature covers the method, the path and the date, so the Date header must carry the same
  // string that was signed, and the path must be the one requested. The fixture sets no keys, so
  // "ak" and "sk" have to match the ones AgentConfig supplies by default.
  const std::string auth = "ak:" + client::GenerateSign("POST", path, date, "sk", now);
  CommandResult signed_query =
      Curl({"-w", "\n%{http_code}", "-X", "POST", "-H", "Date: " + date, "-H",
            "Authorization: " + auth, "-d", R"({"sn":"SN1"})", base + path});
  EXPECT_EQ(signed_query.out, "{\n    \"sn\": \"SN1\",\n    \"status\": \"Wiping\"\n}\n200");

  CommandResult unsigned_query =
      Curl({"-w", "\n%{http_code}", "-X", "POST", "-d", R"({"sn":"SN1"})", base + path});
  // The same request without the Date and Authorization headers is turned away with 400, and this
  // body is compact JSON, unlike the indented answers above.
  EXPECT_EQ(unsigned_query.out, "{\"Message\":\"Invalid request\"}\n400");

  // One access-log line per request on standard output.
  EXPECT_TRUE(agent.WaitForStdout([](const std::string& line) {
    // Either of the two requests to this path satisfies the wait.
    return line.find("/api/netdiscard/status") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vardel::integration
