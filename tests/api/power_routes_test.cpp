// Power, inventory and nudge routes: the handlers called without sockets, with a scripted
// BMC driver built per request.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/power.h"
#include "api/server.h"
#include "api_fixture.h"
#include "config/config.h"
#include "scripted_bmc.h"
#include "support/test_util.h"
#include "worker/worker.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::BmcScript;
using testing::Registry;
using testing::ScriptedFactory;

// The tests compare whole bodies byte for byte, so the four-space indent, the member order and the
// missing final newline all count.
constexpr char kSuccess[] = "{\n    \"Status\": \"Success\",\n    \"Message\": \"\"\n}";

// The message is spliced in without JSON escaping, so this suits texts free of quotes, backslashes
// and control characters. InfoFailureIsTheBareDriverError has quotes in its message and therefore
// spells out its expected body.
std::string ErrorBody(const std::string& message) {
  return "{\n    \"Message\": \"" + message + "\"\n}";
}

class PowerRoutesTest : public ::testing::Test {
 protected:
  PowerRoutesTest() {
    // PowerTable expects this number back as the last argument of the driver factory, which shows
    // that the time-out comes from the configuration and not from the request.
    cfg.BMCTimeout = 7;
    server.Config = &cfg;
  }

  // Calls the handler of `route` the way the router would after authentication.
  net::ServerResponse Call(const std::string& route, const std::string& body) {
    net::ServerRequest req;
    req.method = "POST";
    req.path = req.target = route;
    req.body = body;
    // Past the signature check: the handlers are reached directly.
    net::ServerResponse res;
    // The path must match an entry of Handlers() exactly. With no match nothing runs and the
    // untouched response is returned, so a mistyped route shows up as a failed expectation on the
    // body.
    for (const auto& [path, handler] : Handlers()) {
      if (path == route) handler(req, res);
    }
    // What the handler left for the pool (the BMC call), as the server would run it next.
    while (res.continue_on_pool) std::exchange(res.continue_on_pool, nullptr)(res);
    // Each continuation was taken out of the response before it ran, so one that queues a further
    // step gets its turn in the next pass. The response is complete only when none is left, which
    // is why the tests look at it after this point.
    return res;
  }

  // The table is built anew on each call and is what Call and the audit test search. A route has
  // to be listed here before these tests can reach it.
  std::vector<
      std::pair<std::string, std::function<void(const net::ServerRequest&, net::ServerResponse&)>>>
  Handlers() {
    // Turns a member function pointer into a plain callable. It captures the fixture and uses its
    // server when invoked, so a driver factory that a test assigns beforehand is the one the
    // handler sees, and the callable must not outlive the fixture.
    auto bind = [this](void (Server::*fn)(const net::ServerRequest&, net::ServerResponse&)) {
      return
          [this, fn](const net::ServerRequest& q, net::ServerResponse& r) { (server.*fn)(q, r); };
    };
    return {
        {"/api/power/on", bind(&Server::PowerOn)},
        {"/api/power/off", bind(&Server::PowerOff)},
        {"/api/power/shutdown", bind(&Server::Shutdown)},
        {"/api/power/restart", bind(&Server::Restart)},
        {"/api/power/restart_from_pxe", bind(&Server::RestartFromPxe)},
        {"/api/power/restart_from_cd", bind(&Server::RestartFromCD)},
        {"/api/info", bind(&Server::GetServerInfo)},
        {"/api/notify/update_servers", bind(&Server::UpdateServerList)},
        {"/api/notify/power_state", bind(&Server::ReportAllServerPowerStates)},
        {"/api/cache/rescan", bind(&Server::ForceRescanServerInfo)},
    };
  }

  // Declared before the server because the server keeps a pointer to it. Members are destroyed in
  // reverse order, so the configuration outlives its user.
  config::Config cfg;
  Server server;
};

// Each row sends one order and compares the status, the body and the full list of driver calls, so
// a stray call or a missing Close fails too. The rows also fix who checks the restart mode: power
// on accepts "Bogus", and a plain restart passes "uefi" through, while PXE and CD refuse "uefi"
// and "Legacy " and take an empty or absent mode as Legacy.
TEST_F(PowerRoutesTest, PowerTable) {
  const std::string bmc = R"("bmc_address":"https://10.0.0.9","bmc_username":"root",)"
                          R"("bmc_password":"calvin")";
  struct Case {
    const char* route;
    std::string mode;     // the body's "restart_mode", or none when "-"
    std::string failing;  // the operation the driver refuses, if any
    // "New" marks the building of a driver, so an empty list means that the request was refused
    // before the factory was asked for one.
    std::vector<std::string> journal;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/power/on", "Bogus", "", {"New", "PowerOn", "Close"}, 200, kSuccess},
      {"/api/power/off", "-", "", {"New", "PowerOff", "Close"}, 200, kSuccess},
      {"/api/power/shutdown", "uefi", "", {"New", "Shutdown", "Close"}, 200, kSuccess},
      {"/api/power/restart", "-", "", {"New", "RestartFromHDD()", "Close"}, 200, kSuccess},
      {"/api/power/restart", "uefi", "", {"New", "RestartFromHDD(uefi)", "Close"}, 200, kSuccess},
      {"/api/power/restart_from_pxe",
       "-",
       "",
       {"New", "RestartFromPxe(Legacy)", "Close"},
       200,
       kSuccess},
      {"/api/power/restart_from_pxe",
       "",
       "",
       {"New", "RestartFromPxe(Legacy)", "Close"},
       200,
       kSuccess},
      {"/api/power/restart_from_pxe",
       "UEFI",
       "",
       {"New", "RestartFromPxe(UEFI)", "Close"},
       200,
       kSuccess},
      {"/api/power/restart_from_pxe", "uefi", "", {}, 400, ErrorBody("Invalid restart mode uefi")},
      {"/api/power/restart_from_cd",
       "None",
       "",
       {"New", "RestartFromCD(None)", "Close"},
       200,
       kSuccess},
      {"/api/power/restart_from_cd",
       "Legacy ",
       "",
       {},
       400,
       ErrorBody("Invalid restart mode Legacy ")},
      // The driver's refusal, under each route's own words.
      {"/api/power/on",
       "-",
       "PowerOn",
       {"New", "PowerOn", "Close"},
       400,
       ErrorBody("Power On server got error: BMC said no")},
      {"/api/power/off",
       "-",
       "PowerOff",
       {"New", "PowerOff", "Close"},
       400,
       ErrorBody("Power Off server got error: BMC said no")},
      {"/api/power/shutdown",
       "-",
       "Shutdown",
       {"New", "Shutdown", "Close"},
       400,
       ErrorBody("Shutdown server got error: BMC said no")},
      {"/api/power/restart",
       "uefi",
       "RestartFromHDD",
       {"New", "RestartFromHDD(uefi)", "Close"},
       400,
       ErrorBody("Restart server got error: BMC said no")},
      {"/api/power/restart_from_pxe",
       "-",
       "RestartFromPxe",
       {"New", "RestartFromPxe(Legacy)", "Close"},
       400,
       ErrorBody("Restart server from PXE got error: BMC said no")},
      {"/api/power/restart_from_cd",
       "-",
       "RestartFromCD",
       {"New", "RestartFromCD(Legacy)", "Close"},
       400,
       ErrorBody("Restart server from CD got error: BMC said no")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " mode=" + c.mode + " failing=" + c.failing);
    ScriptedFactory factory;
    if (!c.failing.empty()) factory.script.failures[c.failing] = "BMC said no";
    // The same server serves all rows. Assigning a new factory before each call keeps the journal
    // and the scripted failure of one row out of the next.
    server.NewBMCManager = factory.Factory();
    std::string body = "{" + bmc;
    // "-" and "" are different inputs: the first leaves the member out, the second sends it as an
    // empty string. For mode "UEFI" the body ends in ,"restart_mode":"UEFI"} after the login
    // members.
    if (c.mode != "-") body += R"(,"restart_mode":")" + c.mode + "\"";
    body += "}";

    net::ServerResponse res = Call(c.route, body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(factory.journal->Entries(), c.journal);
    // Refused rows build nothing, so there are no arguments to compare. In the others the request
    // names no manufacturer, yet the factory receives "default" as its fourth argument.
    if (!c.journal.empty()) {
      // A fresh driver from the request's own parameters, with the configured time-out.
      EXPECT_EQ(factory.Built(), (std::vector<ScriptedFactory::Args>{
                                     {"https://10.0.0.9", "root", "calvin", "default", 7}}));
    }
  }
}

// One information line per order when it ends: the server the registry knows the BMC by
// (or "-"), the BMC, the action, the result, the duration and the caller.
TEST_F(PowerRoutesTest, EveryOrderLeavesAnAuditLine) {
  // Only node1 is known here, so the second case, with an address outside the registry, has to
  // show "-" in place of a server name.
  Registry registry(testing::Servers{{"node1", "SN1"}});
  server.ServerManager = registry.manager;
  struct Case {
    std::string address;
    std::string failing;
    std::string route;
    std::string want;  // the line from "Order " to " in "
  };
  // The expected text stops after " in " because the duration that follows differs from run to
  // run. The second row also shows that a driver error is quoted without the "Power On server got
  // error" words the caller receives.
  const Case cases[] = {
      {"https://bmc-node1", "", "/api/power/off",
       "Order power off of server node1 (BMC https://bmc-node1) from 192.0.2.7:40000: done in "},
      {"https://10.9.9.9", "PowerOn", "/api/power/on",
       "Order power on of server - (BMC https://10.9.9.9) from 192.0.2.7:40000: failed: BMC "
       "said no in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    ScriptedFactory factory;
    if (!c.failing.empty()) factory.script.failures[c.failing] = "BMC said no";
    server.NewBMCManager = factory.Factory();
    // The request is built by hand instead of through Call because the line names the caller, and
    // Call sets no remote address.
    net::ServerRequest req;
    req.method = "POST";
    req.path = req.target = c.route;
    req.remote_addr = "192.0.2.7:40000";
    req.body = R"({"bmc_address":")" + c.address + R"(","bmc_username":"u","bmc_password":"p"})";
    net::ServerResponse res;
    ::testing::internal::CaptureStderr();
    // The capture has to span both this handler and the continuations after it, since the line is
    // written when the order ends and not when it is accepted.
    for (const auto& [path, handler] : Handlers()) {
      if (path == c.route) handler(req, res);
    }
    while (res.continue_on_pool) std::exchange(res.continue_on_pool, nullptr)(res);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const size_t at = log.find("Order ");
    // This has to stop the test: substr would throw if the position were npos.
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, c.want.size()), c.want) << log;
    EXPECT_NE(log.find(" ms\n", at), std::string::npos) << log;
    // Finds the newline that ends the line before and looks at the character after it, which is
    // the severity letter. If the order's line is the first one captured, rfind returns npos, and
    // adding 1 wraps to 0, the start of the text.
    EXPECT_EQ(log[log.rfind('\n', at) + 1], 'I') << log;
  }
}

// One factory serves all routes and bodies, so the check at the end covers every request of the
// test at once.
TEST_F(PowerRoutesTest, BadBodiesNeverReachTheBMC) {
  ScriptedFactory factory;
  server.NewBMCManager = factory.Factory();
  struct Body {
    const char* text;
    bool power;  // refused by the power routes
    bool info;   // refused by /api/info
  };
  // The two flags differ only in the last rows. A restart_mode of the wrong type is an error to
  // the power routes but not to the information route, and basic_info is the other way round.
  const Body bodies[] = {
      {"", true, true},
      {"not json", true, true},
      {"[1,2]", true, true},
      {R"({"bmc_address": 10})", true, true},
      {R"({"manufacturer": {"name":"dell"}})", true, true},
      {R"({"bmc_password": null, "bmc_username": false})", true, true},
      // A member of the other record is ignored.
      {R"({"bmc_address":"a","restart_mode": ["UEFI"]})", true, false},
      {R"({"bmc_address":"a","basic_info":"yes"})", false, true},
  };
  for (const char* route : {"/api/power/on", "/api/power/restart", "/api/power/restart_from_pxe",
                            "/api/power/restart_from_cd", "/api/info"}) {
    const bool info = std::string(route) == "/api/info";
    for (const Body& body : bodies) {
      // Bodies that the route accepts must be skipped: they would go on to build a driver and
      // spoil the final check that none was built.
      if (!(info ? body.info : body.power)) continue;
      SCOPED_TRACE(std::string(route) + " " + body.text);
      net::ServerResponse res = Call(route, body.text);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, ErrorBody("Invalid request parameter"));
    }
  }
  EXPECT_TRUE(factory.Built().empty());
}

TEST_F(PowerRoutesTest, ManufacturerReachesTheFactoryAsGiven) {
  ScriptedFactory factory;
  server.NewBMCManager = factory.Factory();
  // The values differ in case and one has a leading space, so any trimming or case folding on the
  // way would change the list compared below. The body holds no address or login, and the order is
  // still accepted.
  for (const char* m : {"IPMI", "Dell", " ipmi"}) {
    net::ServerResponse res =
        Call("/api/power/on", std::string(R"({"manufacturer":")") + m + "\"}");
    EXPECT_EQ(res.status, 200);
  }
  std::vector<std::string> got;
  for (const auto& a : factory.Built()) got.push_back(a.manufacturer);
  EXPECT_EQ(got, (std::vector<std::string>{"IPMI", "Dell", " ipmi"}));
}

// The BIOS version, model and the other texts are filled in so that no member of the short answer
// is empty. The caller picks the serial number, which tells the tests where an answer came from.
bmc::ServerInfo FullInfo(const std::string& serial) {
  bmc::ServerInfo info;
  info.Manufacturer = "Acme & Sons";
  info.Model = "R1";
  info.SerialNumber = serial;
  info.UUID = "u-1";
  info.BiosVersion = "2.1";
  info.PowerState = "Off";
  info.MemorySizeGiB = 64;
  info.TotalCores = 8;
  info.TotalThreads = 16;
  info.Processors = {{"Intel", "Xeon", 8, 16, "", ""}};
  return info;
}

// A managed server with an inventory is answered from the cache without building a driver, and the
// rest are asked directly. The basic_info flag decides separately which shape is returned and,
// when the BMC is asked, which driver call is made.
TEST_F(PowerRoutesTest, InfoFromCacheOrBMCInTwoShapes) {
  // node1 is managed and has a cached inventory; node2 is managed without one.
  Registry registry(testing::Servers{{"node1", "SN-CACHED"}}, {"node2"});
  server.ServerManager = registry.manager;
  // A copy taken before any request, so the cached rows are compared with the inventory as it
  // stood at the start. The dereference relies on node1 having one.
  const bmc::ServerInfo cached = *registry.manager->GetServerInfo("node1");

  struct Case {
    const char* name;
    std::string address;
    bool basic;
    bool asks_bmc;
    std::string want_serial;
  };
  const Case cases[] = {
      {"managed, cached, full", "https://bmc-node1", false, false, "SN-CACHED"},
      {"managed, cached, basic", "https://bmc-node1", true, false, "SN-CACHED"},
      {"managed, no inventory", "https://bmc-node2", false, true, "SN-BMC"},
      {"not managed, full", "https://10.9.9.9", false, true, "SN-BMC"},
      {"not managed, basic", "https://10.9.9.9", true, true, "SN-BMC"},
      // The address is compared exactly.
      {"trailing slash", "https://bmc-node1/", true, true, "SN-BMC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFactory factory;
    // Set for the cached rows as well, so an answer wrongly taken from the driver would carry
    // SN-BMC and not match.
    factory.script.info = FullInfo("SN-BMC");
    server.NewBMCManager = factory.Factory();
    // A wrong password does not matter for a cached answer.
    std::string body = R"({"bmc_address":")" + c.address +
                       R"(","bmc_password":"wrong","basic_info":)" + (c.basic ? "true" : "false") +
                       "}";
    net::ServerResponse res = Call("/api/info", body);
    ASSERT_EQ(res.status, 200) << res.body;

    const bmc::ServerInfo& info = c.asks_bmc ? *factory.script.info : cached;
    // Checks the test's own choice of record before the expected body is built from it; otherwise
    // a wrong choice would surface as a confusing difference between two long texts.
    ASSERT_EQ(info.SerialNumber, c.want_serial);
    std::string want;
    if (c.basic) {
      // Builds one line of the short form. The value goes through JsonMarshal, so its quoting and
      // escaping follow the server's marshaller: "Model" with R1 and ",\n" gives four spaces, then
      // "Model": "R1", and a line break. The last member passes "\n" alone.
      auto member = [](const char* key, const std::string& value, const char* end) {
        return std::string("    \"") + key + "\": " + JsonMarshal(OrderedJson(value)) + end;
      };
      want = "{\n" + member("BiosVersion", info.BiosVersion, ",\n") +
             member("Manufacturer", info.Manufacturer, ",\n") + member("Model", info.Model, ",\n") +
             member("PowerState", info.PowerState, ",\n") +
             member("SerialNumber", info.SerialNumber, ",\n") + member("UUID", info.UUID, "\n") +
             "}";
    } else {
      // The long form is made with the library's own conversion, so this branch tests which record
      // and which shape were chosen rather than the layout of each member.
      want = JsonMarshal(bmc::ToJson(info), 4);
    }
    EXPECT_EQ(res.body, want);

    std::vector<std::string> journal;
    // For a cached answer the list stays empty, not even "New": the BMC must not be contacted at
    // all.
    if (c.asks_bmc) {
      journal = {"New", c.basic ? "CollectServerBasicInfo" : "CollectServerInfo", "Close"};
    }
    EXPECT_EQ(factory.journal->Entries(), journal);
  }
}

// Unlike the power routes, this one puts no words of its own before the driver's text. The quotes
// in the scripted error also check that the message is escaped on its way into the JSON body.
TEST_F(PowerRoutesTest, InfoFailureIsTheBareDriverError) {
  ScriptedFactory factory;
  factory.script.failures["CollectServerInfo"] = "Get \"https://10.9.9.9/redfish/v1\": timeout";
  server.NewBMCManager = factory.Factory();
  net::ServerResponse res = Call("/api/info", R"({"bmc_address":"https://10.9.9.9"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\n    \"Message\": \"Get \\\"https://10.9.9.9/redfish/v1\\\": timeout\"\n}");
}

// A handler whose runs wait until released.
class GateHandler : public worker::WorkerHandler {
 public:
  // The run is counted and announced before it blocks, so WaitStarted can see it while it is still
  // held. Waiting releases the mutex, which lets Open and Started in meanwhile. The ten-second
  // limit ends the run even if a failed test never opens the gate.
  void Handle() override {
    std::unique_lock<std::mutex> g(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait_for(g, 10s, [this] { return open_; });
  }
  // The gate stays open from here on: a later run finds the condition already true and passes
  // without blocking.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n runs have begun within ten seconds, so the caller has to check
  // the result.
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }

 private:
  // Guards open_ and started_. Both conditions share one condition variable, hence notify_all: a
  // single notification could wake a thread that waits for the other one.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
};

TEST_F(PowerRoutesTest, NudgesAnswerBeforeTheWorkAndNeverWaitOnIt) {
  Registry registry(testing::Servers{{"node1", "SN1"}});
  server.ServerManager = registry.manager;
  // Fills the power states first. Without this the check at the end, that they are gone, would
  // hold even if the nudge did nothing.
  registry.manager->CheckPowerDiff(registry.manager->ScanPowerStatus());
  ASSERT_FALSE(registry.manager->PowerStates()->empty());

  for (const char* route : {"/api/notify/update_servers", "/api/notify/power_state"}) {
    SCOPED_TRACE(route);
    auto gate = std::make_shared<GateHandler>();
    worker::Worker worker(24h, gate);
    worker.Start();
    // Both pointers lead to the same worker, so the loop body works for either route. They are set
    // again in each round because the worker lives only as long as that round.
    server.ServerListWorker = &worker;
    server.PowerCheckWorker = &worker;

    // The first run starts and blocks; three more nudges answer meanwhile.
    EXPECT_EQ(Call(route, "").body, kSuccess);
    // The first run must have begun before more nudges are sent. If they came earlier, they could
    // merge with the first request, and the count below would be 1 instead of 2.
    ASSERT_TRUE(gate->WaitStarted(1));
    // The nudges run on a thread of their own so that one that blocks fails the five-second wait
    // instead of hanging the test. The gate holds for up to ten seconds, so its own limit does not
    // hide such a block.
    auto nudges = std::async(std::launch::async, [&] {
      std::vector<std::string> bodies;
      for (int i = 0; i < 3; ++i) bodies.push_back(Call(route, "not even json").body);
      return bodies;
    });
    EXPECT_EQ(nudges.wait_for(5s), std::future_status::ready) << "a nudge waited for the work";
    // Opened before the results are collected, so that a nudge stuck behind the work is released
    // and get() can return.
    gate->Open();
    EXPECT_EQ(nudges.get(), std::vector<std::string>(3, kSuccess));
    worker.Stop();                  // runs the one pending request first
    EXPECT_EQ(gate->Started(), 2);  // the running one and one coalesced request
  }
  // The power nudge forgot every cached power state.
  EXPECT_TRUE(registry.manager->PowerStates()->empty());
}

TEST_F(PowerRoutesTest, RescanStartsABackgroundScan) {
  Registry registry(testing::Servers{{"node1", "SN1"}});
  server.ServerManager = registry.manager;
  // Must be read before the request: the scan runs in the background and may publish its result as
  // soon as the handler has been called.
  auto before = registry.manager->ServerInfoCache();
  // The reply does not say that the scan is finished, so the test polls for the new map afterwards
  // instead of checking once.
  EXPECT_EQ(Call("/api/cache/rescan", "").body, kSuccess);
  // The scan publishes a new cache map.
  EXPECT_TRUE(vardel::testing::PollUntil(
      [&] { return registry.manager->ServerInfoCache() != before; }, 10s, 5ms));
}

}  // namespace
}  // namespace vardel::api
