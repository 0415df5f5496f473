// A network install that boots its installer from virtual media: the image URL from the
// order or the install service's answer, the insert and CD boot in place of PXE, and the
// eject when the watchdog sees the job end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/media_keeper.h"
#include "api/media_ledger.h"
#include "api/server.h"
#include "api_fixture.h"
#include "base/wait_clock.h"
#include "config/config.h"
#include "media_bmc.h"
#include "netinstall/watchdog.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::InstallService;
using testing::MediaBMC;
using testing::MediaWorld;
using testing::Registry;
using testing::ScriptedAnswer;

constexpr char kInstallPath[] = "/api/v1/vardel/";
constexpr char kStatusPath[] = "/api/v1/vardel/status";
// The slot that the eject is expected to name in the BMC's journal.
constexpr char kSlot[] = "/redfish/v1/Managers/1/VirtualMedia/CD1";

// Accepts each report with status 200 and no error. These tests do run watchdog rounds, so a
// report must succeed without a real receiver.
class NoReporter : public netinstall::StatusReporter {
 public:
  Result<net::HttpResponse> ReportStatus(const netinstall::JobKindInfo&, const std::string&,
                                         const std::string&, const std::string&) override {
    return {net::HttpResponse{200, {}, "ok", {}}, Error()};
  }
};

// Joins a real keeper, ledger and watchdog manager to a fake BMC, install service and image
// server. An order enters through the server, and the end of its job comes back through the
// watchdog's handler to the keeper.
class ProvisionMediaTest : public ::testing::Test {
 protected:
  ProvisionMediaTest() {
    cfg.BMCTimeout = 5;
    cfg.VNCAllowedNetworks = {"127.0.0.0/8"};
    server.Config = &cfg;
    server.ServerManager = registry.manager;
    server.NetInstall = install.client;
    server.WatchDogMgr = watchdogs;
    auto build = [this](const std::string& a, const std::string& u, const std::string&,
                        const std::string&) -> bmc::BMCManagerPtr {
      world->Add("New(" + a + "|" + u + ")");
      return std::make_shared<MediaBMC>(world);
    };
    // The server's factory takes a time-out as a fifth argument and the keeper's does not. Both
    // end in the same function, so inserts and ejects land in one journal, in order.
    server.NewBMCManager = [build](const std::string& a, const std::string& u, const std::string& p,
                                   const std::string& m, int64_t) { return build(a, u, p, m); };
    keeper = std::make_shared<MediaKeeper>(std::make_shared<MediaLedger>(), build, nullptr, clock);
    server.Media = keeper;
    // Passes on the serial number alone, which is also the name the ledger files the media under.
    // The handler holds its own reference to the keeper and does not depend on the fixture
    // pointer.
    watchdogs->SetJobEndHandler([k = keeper](const netinstall::JobKindInfo&, const std::string& sn,
                                             const std::string&) { k->JobEnded(sn); });
    images.SetDefault("HEAD", "/SN1.iso", ScriptedAnswer::Text(200, ""));
    images.SetDefault("HEAD", "/own.iso", ScriptedAnswer::Text(200, ""));
    // This answer serves any install request without a queued one, and it names an image. The test
    // of the order's own URL relies on that to show which of the two wins.
    install.server.SetDefault(
        "POST", kInstallPath,
        ScriptedAnswer::Json(200, R"({"code":0,"mediaUrl":")" + images.url() + "/SN1.iso\"}"));
  }

  // The extra text is raw JSON placed before the closing brace, so it has to start with a comma or
  // be empty.
  net::ServerResponse Install(const std::string& extra) {
    net::ServerRequest req;
    req.method = "POST";
    req.body = R"({"bmc_address":"https://bmc-n1","bmc_username":"admin","sn":"SN1",)"
               R"("image":"ubuntu","virtual_media":true)" +
               extra + "}";
    req.remote_addr = "192.0.2.7:40000";
    net::ServerResponse res;
    server.DoNetInstall(req, res);
    return res;
  }

  config::Config cfg;
  Registry registry{testing::Servers{{"n1", "SN1"}}};
  InstallService install;
  vardel::testing::FakeHttpServer images;
  std::atomic<int64_t> minutes{0};
  // Built by a lambda that runs at once. The clock inside it reads the minutes afresh each time,
  // so raising the counter moves the watchdog's time without sleeping. The counter must be
  // declared earlier, and these options before the manager that takes them.
  netinstall::WatchDogOptions options = [this] {
    netinstall::WatchDogOptions o;
    o.clock = [this] { return SysTime(std::chrono::minutes(minutes.load())) + 1000h; };
    return o;
  }();
  std::shared_ptr<netinstall::WatchDogManager> watchdogs =
      std::make_shared<netinstall::WatchDogManager>(install.client, std::make_shared<NoReporter>(),
                                                    options);
  ManualWaitClock clock;
  std::shared_ptr<MediaWorld> world = std::make_shared<MediaWorld>();
  std::shared_ptr<MediaKeeper> keeper;
  Server server;
};

TEST_F(ProvisionMediaTest, TheServicesImageIsBootedAndEjectedWhenTheJobEnds) {
  net::ServerResponse res = Install("");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto sent = install.server.Requests("POST", kInstallPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(JsonParse(sent[0].body).value["bootMedia"], "virtualMedia");
  const std::string url = images.url() + "/SN1.iso";
  // The image has to be inserted before the CD boot, and no PXE call may appear. The mode is
  // Legacy because the order gives none.
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://bmc-n1|admin)", "Insert(" + url + "||)",
                                      "RestartFromCD(Legacy)", "Close"}));
  ASSERT_EQ(keeper->ledger().All().size(), 1u);
  // The entry carries the serial number, the one thing the job-end handler gets to find the media
  // by.
  EXPECT_EQ(keeper->ledger().All()[0].job, "SN1");

  // Still installing: the media stay.
  install.server.Enqueue("GET", kStatusPath,
                         ScriptedAnswer::Json(200, R"({"code":0,"status":"Installing"})"));
  minutes += 2;
  watchdogs->RunOnce();
  EXPECT_EQ(keeper->ledger().All().size(), 1u);
  // Failed: ejected (with the order's login), and forgotten.
  install.server.Enqueue("GET", kStatusPath,
                         ScriptedAnswer::Json(200, R"({"code":0,"status":"Failed"})"));
  minutes += 2;
  // Drops the entries of the install, so the next comparison sees just the driver built for the
  // eject.
  world->journal.clear();
  watchdogs->RunOnce();
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://bmc-n1|admin)",
                                      std::string("Eject(") + kSlot + ")", "Close"}));
  EXPECT_TRUE(keeper->ledger().All().empty());
  EXPECT_FALSE(world->AnyInserted());
}

TEST_F(ProvisionMediaTest, TheOrdersImageWinsAndBadOnesAreRefused) {
  struct Case {
    const char* name;
    std::string extra;
    std::string service_answer;  // "" keeps the default
    int status;
    std::string message_part;
    // Tells early refusals from late ones: 0 means that the order was turned down before the
    // install service was asked, 1 that its answer was needed first.
    size_t prepared;  // install requests sent
    std::string inserted;
  };
  const std::string own = images.url() + "/own.iso";
  // In the first row the service offers /SN1.iso by default, yet /own.iso must be inserted. The
  // tftp row fails on the order alone, while the last two fail on what the service returned: no
  // URL at all, or one in 169.254.
  const Case cases[] = {
      {"order's URL", R"(,"image_url":")" + own + "\"", "", 200, "Success", 1, own},
      {"order's URL not http", R"(,"image_url":"tftp://10.0.0.1/a")", "", 400,
       "image URL scheme tftp is not http or https", 0, ""},
      {"no URL anywhere", "", R"({"code":0})", 400,
       "Boot server from virtual media got error: no image URL", 1, ""},
      {"service's URL link-local", "", R"({"code":0,"mediaUrl":"http://169.254.1.1/a.iso"})", 400,
       "is a link-local address", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install.server.ClearRequests();
    // A new world gives each row an empty journal, so an insert left from the row before cannot be
    // mistaken for this one's.
    world = std::make_shared<MediaWorld>();
    if (!c.service_answer.empty()) {
      install.server.Enqueue("POST", kInstallPath, ScriptedAnswer::Json(200, c.service_answer));
    }
    net::ServerResponse res = Install(c.extra);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.message_part), std::string::npos) << res.body;
    EXPECT_EQ(install.server.Requests("POST", kInstallPath).size(), c.prepared);
    const auto journal = world->Journal();
    // A refused row may still have built and closed a driver. Just the insert is ruled out, by
    // testing whether an entry starts with that word.
    if (c.inserted.empty()) {
      for (const auto& entry : journal) EXPECT_EQ(entry.rfind("Insert", 0), std::string::npos);
    } else {
      // Guards the index below: entry 0 is the building of the driver, entry 1 the insert.
      ASSERT_GE(journal.size(), 2u);
      EXPECT_EQ(journal[1], "Insert(" + c.inserted + "||)");
    }
  }
}

}  // namespace
}  // namespace vardel::api
