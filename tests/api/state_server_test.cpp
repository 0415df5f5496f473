// The state server on its Unix socket, driven over the socket as the console commands do.

#include "api/state_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "api_fixture.h"
#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "netinstall/watchdog.h"
#include "support/test_certs.h"
#include "support/test_util.h"
#include "worker/server_list_pull.h"

namespace vardel::api {
namespace {

using testing::ControlPlane;
using testing::InstallService;
using testing::Registry;
using testing::ScriptedAnswer;
using vardel::testing::ReadFileOrEmpty;
using vardel::testing::TempDir;

const netinstall::JobKindInfo& kInstall = netinstall::KindInfo(netinstall::JobKind::Install);
const netinstall::JobKindInfo& kDiscard = netinstall::KindInfo(netinstall::JobKind::Discard);

// Tests the local state server through its Unix socket, with fake control plane and install
// services behind it. The fixture wires registry, clients, pull handler and watchdogs into the
// server; a test may swap one of these before starting it, then sends requests and checks both the
// exact answer and what reached the fakes. Later tests cover ownership of the socket path: stale
// files, a live server, a regular file, a missing directory and file permissions. Those that
// expect listening to fail call run() directly, since it returns the error.
bool CanConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and at most size - 1 bytes are copied, so the path is always terminated;
  // a longer one would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Success needs a listening peer. A leftover socket file with no server behind it fails here,
  // which the stale-socket test relies on.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Waits (bounded) until the socket accepts connections.
bool WaitForSocket(const std::string& path) {
  // Checking for the file would not be enough: it appears at bind, while connections are accepted
  // only after listen.
  return vardel::testing::PollUntil([&] { return CanConnect(path); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(5));
}

std::string ErrorBody(const std::string& message) {
  // The message is inserted without JSON escaping, so this suits only texts that need none. "Empty
  // name" gives an object whose single line is indented by four spaces.
  return "{\n    \"Message\": \"" + message + "\"\n}";
}

constexpr char kPlainOK[] = "{\n    \"Status\": \"OK\"\n}";

class StateServerTest : public ::testing::Test {
 protected:
  // node1 is registered with serial number SN1. node2 is listed among the configurations, yet a
  // report request for it answers "Cannot find server", as the tests below show.
  StateServerTest() : registry(testing::Servers{{"node1", "SN1"}}, {"node2"}) {
    watchdogs = std::make_shared<netinstall::WatchDogManager>(
        install.client, netinstall::NewVardelAPIReporter(cp.client));
    state.SocketFile = socket;
    state.ServerManager = registry.manager;
    state.VardelAPI = cp.client;
    state.ServerListHandler = worker::NewServerListPullHandler(cp.client, registry.manager);
    state.NetInstallAPI = install.client;
    state.WatchDogMgr = watchdogs;
  }

  void StartServer() {
    // Start returns while the server comes up in the background, so requests have to wait for the
    // socket.
    state.Start();
    ASSERT_TRUE(WaitForSocket(socket));
  }

  net::HttpResponse Send(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    net::HttpClientOptions options;
    options.unix_socket = socket;
    options.timeout = std::chrono::seconds(30);
    net::HttpClient client(options);
    net::HttpRequest req;
    req.method = method;
    req.url = "http://unix" + path;
    if (method == "POST") {
      req.headers.emplace_back("Content-Type", "application/json");
      req.has_body = true;
      req.body = body;
    }
    auto [res, err] = client.Do(req);
    EXPECT_FALSE(err) << err.message();
    return res;
  }

  TempDir dir{"vardel-state"};
  // Built from dir, so it must be declared after it.
  std::string socket = dir.File("agent.sock");
  Registry registry;
  ControlPlane cp;
  InstallService install;
  std::shared_ptr<netinstall::WatchDogManager> watchdogs;
  StateServer state;  // last: stops before the peers go
};

TEST_F(StateServerTest, InfoBeforeAnyPull) {
  Registry empty(testing::Servers{});
  state.ServerManager = empty.manager;
  StartServer();
  net::HttpResponse res = Send("GET", "/api/info");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body,
            "{\n"
            "    \"Servers\": {\n"
            "        \"server_configs\": {},\n"
            "        \"server_status\": {},\n"
            "        \"power_status\": {},\n"
            "        \"bmc_status\": {}\n"
            "    },\n"
            "    \"Health\": {},\n"
            "    \"WatchDogs\": []\n"
            "}");
}

TEST_F(StateServerTest, InfoShowsServersAndWatchdogs) {
  watchdogs->Watch(kInstall, "node1", "SN1");
  StartServer();
  net::HttpResponse res = Send("GET", "/api/info");
  ASSERT_EQ(res.status, 200);
  auto [doc, err] = JsonParse(res.body);
  ASSERT_FALSE(err);
  EXPECT_EQ(doc["Servers"]["server_status"]["node1"]["serialNumber"], "SN1") << res.body;
  EXPECT_TRUE(doc["Servers"]["server_configs"].contains("node2"));
  ASSERT_EQ(doc["WatchDogs"].size(), 1u);
  EXPECT_EQ(doc["WatchDogs"][0]["sn"], "SN1");
  EXPECT_EQ(doc["WatchDogs"][0]["type"], "install");
}

// The console's -D shows, for a Redfish server, which of its BMC's computer systems was read
// (a virtual one listed first is passed over) and how many others the BMC serves.
TEST_F(StateServerTest, InfoSaysWhichSystemOfTheBmcWasRead) {
  vardel::testing::CertFiles certs = vardel::testing::EcCertificates(dir.path());
  fleetsim::BmcServerOptions options;
  options.cert_file = certs.server_cert;
  options.key_file = certs.server_key;
  options.io_threads = 1;
  auto [farm, farm_err] = fleetsim::BmcServerFarm::Create(options);
  ASSERT_FALSE(farm_err) << farm_err.message();
  fleetsim::BmcQuirks quirks;
  ASSERT_TRUE(quirks.layout.Set("virtual-first"));
  fleetsim::BmcInventory inventory;
  inventory.serial = "SN-D";
  auto bmc =
      std::make_shared<fleetsim::SimBmc>("admin", "pw", inventory, fleetsim::BmcFaults{}, quirks);
  auto [url, serve_err] = farm->Serve(bmc);
  ASSERT_FALSE(serve_err) << serve_err.message();

  auto manager = std::make_shared<worker::PhysicalServersManager>(
      worker::testing::TestConfig(),
      [url = url](const std::string&, const std::string& user, const std::string& password,
                  const std::string& manufacturer, int64_t timeout) -> bmc::BMCManagerPtr {
        return bmc::NewRedfishManager(bmc::NewRedfishClient(url, user, password, timeout),
                                      manufacturer);
      });
  manager->UpdateServerConfigs({worker::testing::Server("node1")});
  manager->ScanServerInfos();
  state.ServerManager = manager;
  StartServer();
  net::HttpResponse res = Send("GET", "/api/info");
  ASSERT_EQ(res.status, 200);
  auto [doc, err] = JsonParse(res.body);
  ASSERT_FALSE(err);
  EXPECT_EQ(doc["Servers"]["server_status"]["node1"]["serialNumber"], "SN-D") << res.body;
  const Json described = doc["Servers"]["bmc_status"]["node1"];
  ASSERT_TRUE(described.is_object()) << res.body;
  EXPECT_EQ(described.value("selfID", ""), "1") << res.body;
  EXPECT_EQ(described.value("otherSystems", ""), "1") << res.body;
  state.Shutdown();
}

TEST_F(StateServerTest, UnknownRoutesAndBadBodies) {
  StartServer();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "/api/info", "", 404, "404 page not found"},
      {"GET", "/api/reload", "", 404, "404 page not found"},
      {"GET", "/health", "", 404, "404 page not found"},
      {"POST", "/api/netinstall/update_status", "", 400, ErrorBody("Invalid request parameter")},
      {"POST", "/api/netdiscard/update_status", "{\"sn\":1}", 400,
       ErrorBody("Invalid request parameter")},
      {"POST", "/api/netcreateimage/update_status", "[", 400,
       ErrorBody("Invalid request parameter")},
      {"POST", "/api/report_server_info", "not json", 400, ErrorBody("Invalid request parameter")},
      {"POST", "/api/report_server_info", "{}", 400, ErrorBody("Empty name")},
      {"POST", "/api/report_server_info", "{\"name\":\"node2\"}", 400,
       ErrorBody("Cannot find server node2")},
      {"POST", "/api/report_server_info", "{\"name\":\"nobody\"}", 400,
       ErrorBody("Cannot find server nobody")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    net::HttpResponse res = Send(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.want);
  }
  EXPECT_EQ(cp.server.RequestCount(), 0u);
}

TEST_F(StateServerTest, EmptyStatusIsAskedFromTheInstallService) {
  StartServer();
  // The install service knows no status: nothing is reported.
  install.server.Enqueue("GET", "/api/v1/vardel/status",
                         ScriptedAnswer::Json(200, R"({"code":0,"status":""})"));
  net::HttpResponse res =
      Send("POST", "/api/netinstall/update_status", R"({"sn":"SN1","status":""})");
  EXPECT_EQ(res.body, ErrorBody("Empty status"));
  EXPECT_EQ(cp.server.RequestCount(), 0u);

  // It knows one: that one is forwarded.
  install.server.Enqueue("GET", "/api/v1/vardel/status",
                         ScriptedAnswer::Json(200, R"({"code":0,"status":"Installing"})"));
  cp.server.Enqueue("POST", "/api/agent/netinstall/update_status", ScriptedAnswer::Json(200, ""));
  res = Send("POST", "/api/netinstall/update_status", R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is Installing\"\n}");

  // The image route takes the fetched image identifier as well.
  install.server.Enqueue(
      "GET", "/api/v1/imagebuilds/status",
      ScriptedAnswer::Json(200, R"({"code":0,"data":{"status":"Done","imageId":"img-9"}})"));
  cp.server.Enqueue("POST", "/api/agent/netcreateimage/update_status",
                    ScriptedAnswer::Json(200, ""));
  res = Send("POST", "/api/netcreateimage/update_status", R"({"sn":"SN1","imageId":"old"})");
  EXPECT_EQ(res.status, 200) << res.body;
  auto sent = cp.server.Requests("POST", "/api/agent/netcreateimage/update_status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("img-9"), std::string::npos) << sent[0].body;

  // The install service fails.
  install.server.Enqueue("GET", "/api/v1/vardel/discard/status",
                         ScriptedAnswer::Text(502, "bad gateway"));
  res = Send("POST", "/api/netdiscard/update_status", R"({"sn":"SN1"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Get netinstall status got error: "), std::string::npos) << res.body;
}

TEST_F(StateServerTest, UnknownSerialNumberStillUpdatesTheWatchdog) {
  watchdogs->Watch(kDiscard, "node7", "SN7");
  StartServer();
  net::HttpResponse res =
      Send("POST", "/api/netdiscard/update_status", R"({"sn":"SN7","status":"Wiping"})");
  EXPECT_EQ(res.body, ErrorBody("Cannot find server by serial number SN7"));
  ASSERT_EQ(watchdogs->Describe().size(), 1u);
  EXPECT_EQ(watchdogs->Describe()[0].at("status"), "Wiping");
}

TEST_F(StateServerTest, ReportServerInfo) {
  StartServer();
  cp.server.Enqueue("POST", "/api/agent/server_infos", ScriptedAnswer::Json(200, "{}"));
  net::HttpResponse res = Send("POST", "/api/report_server_info", R"({"name":"node1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kPlainOK);
  auto sent = cp.server.Requests("POST", "/api/agent/server_infos");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("SN1"), std::string::npos) << sent[0].body;

  cp.server.Enqueue("POST", "/api/agent/server_infos", ScriptedAnswer::Text(500, "full"));
  res = Send("POST", "/api/report_server_info", R"({"name":"node1"})");
  EXPECT_EQ(res.body, ErrorBody("Report physical server info failed: 500, full"));
}

TEST_F(StateServerTest, ReloadWaitsForThePullAndDropsWatchdogs) {
  // The control plane is unreachable: the pull fails and the answer says so; the
  // watchdogs are dropped all the same.
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  int closed_port = 0;
  {
    ControlPlane gone;
    closed_port = gone.server.port();
  }
  auto unreachable =
      std::make_shared<client::VardelAPIClient>("127.0.0.1:" + std::to_string(closed_port), "ak",
                                                "sk", std::make_shared<net::HttpClient>(options));
  state.ServerListHandler = worker::NewServerListPullHandler(unreachable, registry.manager);
  watchdogs->Watch(kInstall, "node1", "SN1");
  StartServer();

  net::HttpResponse res = Send("POST", "/api/reload");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Reload physical server list got error: "), std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(std::to_string(closed_port)), std::string::npos) << res.body;
  EXPECT_TRUE(watchdogs->Describe().empty());
}

TEST_F(StateServerTest, ReloadPullsTheList) {
  cp.server.SetDefault("POST", "/api/agent/physical_servers", ScriptedAnswer::Json(200, "[]"));
  cp.server.SetFallback(ScriptedAnswer::Json(200, "{}"));
  StartServer();
  net::HttpResponse res = Send("POST", "/api/reload");
  EXPECT_EQ(res.body, kPlainOK);
  // Answered only after the pull asked for the list.
  EXPECT_EQ(cp.server.Requests("POST", "/api/agent/physical_servers").size(), 1u);
}

TEST_F(StateServerTest, StaleSocketIsReplaced) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    // Bound but never listening: the file exists, yet a connect to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // leaves the file behind, as a crashed agent does
  }
  // Confirms the starting point. If something answered here, the test would be about a live socket
  // instead of a stale one.
  ASSERT_FALSE(CanConnect(socket));
  StartServer();
  EXPECT_EQ(Send("GET", "/api/info").status, 200);
}

// A second agent with the same socket path must not take the socket from the live one.
TEST_F(StateServerTest, LiveSocketIsLeftToItsServer) {
  StartServer();
  StateServer second;
  second.SocketFile = socket;
  second.ServerManager = registry.manager;
  ::testing::internal::CaptureStderr();
  auto result = std::async(std::launch::async, [&] { return second.ListenAndServe(); });
  bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) second.Shutdown();  // it took the path over and serves
  Error err = result.get();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen unix " + socket + ": bind: address already in use");
  EXPECT_NE(log.find("Socket " + socket + " answers: another agent is using it, leave it"),
            std::string::npos)
      << log;
  EXPECT_EQ(Send("GET", "/api/info").status, 200);  // the first one still serves
}

TEST_F(StateServerTest, RegularFileIsLeftAlone) {
  std::string path = dir.WriteFile("agent.sock", "keep me");
  Error err = state.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(path), "keep me");
}

TEST_F(StateServerTest, MissingDirectoryFailsToListen) {
  state.SocketFile = dir.File("missing/agent.sock");
  EXPECT_TRUE(state.ListenAndServe());
}

// Whoever opens the socket controls the agent: owner only, also under a lax umask.
TEST_F(StateServerTest, SocketIsOwnerOnlyWhateverTheMask) {
  // On Linux a plain bind would give modes 0777, 0755 and 0700 under these masks. None of them is
  // 0600, so a server that relied on the mask would fail every pass.
  for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Destroyed at the end of each pass, so the next one starts its own server on the same path.
    StateServer s;
    s.SocketFile = dir.File("mask.sock");
    s.ServerManager = registry.manager;
    // The mask belongs to the whole process, and the socket is created in the background. It
    // therefore stays in force until the socket answers, and is restored before the assertion so
    // that a failure cannot leak it into other tests.
    mode_t old = ::umask(mask);
    s.Start();
    bool up = WaitForSocket(s.SocketFile);
    ::umask(old);
    ASSERT_TRUE(up);
    struct stat st {};
    ASSERT_EQ(::lstat(s.SocketFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 drops the file type and keeps the permission bits together with setuid,
    // setgid and sticky, which must all be clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace vardel::api
