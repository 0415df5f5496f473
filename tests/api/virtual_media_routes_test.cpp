// Virtual-media routes: the handlers called without sockets (as the power routes' tests do),
// a driver with virtual media built per request, an image server on loopback, and the
// keeper's state in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/media_keeper.h"
#include "api/media_ledger.h"
#include "api/server.h"
#include "api/virtual_media.h"
#include "base/wait_clock.h"
#include "config/config.h"
#include "media_bmc.h"
#include "metrics/metrics.h"
#include "support/fake_http_server.h"
#include "support/log_lines.h"
#include "support/test_util.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::MediaBMC;
using testing::MediaWorld;
using vardel::testing::FakeHttpServer;
using vardel::testing::ScriptedAnswer;

constexpr char kSlot[] = "/redfish/v1/Managers/1/VirtualMedia/CD1";

std::string ErrorBody(const std::string& message) {
  return "{\n    \"Message\": \"" + message + "\"\n}";
}

class VirtualMediaRoutesTest : public ::testing::Test {
 protected:
  VirtualMediaRoutesTest() {
    cfg.BMCTimeout = 5;
    // The image server is on loopback, which images may reach only when allowed.
    cfg.VNCAllowedNetworks = {"127.0.0.0/8"};
    server.Config = &cfg;
    server.NewBMCManager = [this](const std::string& a, const std::string& u, const std::string& p,
                                  const std::string& m, int64_t) { return build(a, u, p, m); };
    keeper = std::make_shared<MediaKeeper>(
        ledger,
        [this](const std::string& a, const std::string& u, const std::string& p,
               const std::string& m) { return build(a, u, p, m); },
        nullptr, clock, 1min);
    server.Media = keeper;
    images.SetDefault("HEAD", "/boot.iso", ScriptedAnswer::Text(200, ""));
    images.SetDefault("HEAD", "/missing.iso", ScriptedAnswer::Text(404, ""));
  }

  bmc::BMCManagerPtr build(const std::string& a, const std::string& u, const std::string& p,
                           const std::string&) {
    world->Add("New(" + a + "|" + u + "|" + p + ")");
    return std::make_shared<MediaBMC>(world);
  }

  net::ServerResponse Call(const std::string& route, const std::string& body) {
    net::ServerRequest req;
    req.method = "POST";
    req.path = req.target = route;
    req.body = body;
    req.remote_addr = "10.9.9.9:5000";
    net::ServerResponse res;
    using Fn = void (Server::*)(const net::ServerRequest&, net::ServerResponse&);
    const std::pair<const char*, Fn> routes[] = {
        {"/api/virtual_media/boot", &Server::VirtualMediaBoot},
        {"/api/virtual_media/insert", &Server::VirtualMediaInsert},
        {"/api/virtual_media/eject", &Server::VirtualMediaEject},
        {"/api/virtual_media/info", &Server::VirtualMediaInfo},
    };
    for (const auto& [path, fn] : routes) {
      if (route == path) (server.*fn)(req, res);
    }
    while (res.continue_on_pool) std::exchange(res.continue_on_pool, nullptr)(res);
    return res;
  }

  std::string Body(const std::string& image, const std::string& extra = "") {
    return R"({"bmc_address":"https://10.0.0.9","bmc_username":"root","bmc_password":"calvin",)"
           R"("image_url":")" +
           image + "\"" + extra + "}";
  }
  std::string Image(const std::string& path = "/boot.iso") { return images.url() + path; }

  vardel::testing::TempDir dir;
  config::Config cfg;
  ManualWaitClock clock;
  FakeHttpServer images;
  std::shared_ptr<MediaWorld> world = std::make_shared<MediaWorld>();
  std::shared_ptr<MediaLedger> ledger = std::make_shared<MediaLedger>(dir.File(kMediaStateFile));
  std::shared_ptr<MediaKeeper> keeper;
  Server server;
};

// Bad input is answered before anything reaches the BMC (no driver is even built).
TEST_F(VirtualMediaRoutesTest, BadInputIsRefusedBeforeTheBmc) {
  const std::string bmc = R"("bmc_address":"https://10.0.0.9")";
  struct Case {
    const char* route;
    std::string body;
    std::string message_part;
    size_t heads = 0;  // HEADs the image server saw
  };
  const Case cases[] = {
      {"/api/virtual_media/boot", "not json", "Invalid request parameter"},
      {"/api/virtual_media/insert", R"({"image_url": 5})", "Invalid request parameter"},
      {"/api/virtual_media/eject", "[1]", "Invalid request parameter"},
      {"/api/virtual_media/info", R"({"bmc_address": []})", "Invalid request parameter"},
      {"/api/virtual_media/insert", "{" + bmc + "}",
       "Insert virtual media got error: no image URL"},
      {"/api/virtual_media/boot", "{" + bmc + R"(,"image_url":"ftp://10.1.1.1/a.iso"})",
       "Boot server from virtual media got error: image URL scheme ftp is not http or https"},
      {"/api/virtual_media/boot",
       "{" + bmc + R"(,"image_url":"http://10.1.1.1/a.iso","restart_mode":"uefi"})",
       "Invalid restart mode uefi"},
      {"/api/virtual_media/insert",
       "{" + bmc + R"(,"image_url":"http://10.1.1.1/)" + std::string(64 * 1024, 'x') + "\"}",
       "image URL of 65552 bytes, more than 4096"},
      {"/api/virtual_media/insert", "{" + bmc + R"(,"image_url":"http://169.254.169.254/a.iso"})",
       "169.254.169.254:80 is a link-local address (not in vnc_allowed_networks)"},
      {"/api/virtual_media/insert", "{" + bmc + R"(,"image_url":"http://[fe80::2]/a.iso"})",
       "is a link-local address"},
      {"/api/virtual_media/boot", "{" + bmc + R"(,"image_url":")" + Image("/missing.iso") + "\"}",
       "Boot server from virtual media got error: image_unreachable: image URL " +
           Image("/missing.iso") + " answered a HEAD from the agent with 404",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 100));
    images.ClearRequests();
    net::ServerResponse res = Call(c.route, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find(c.message_part), std::string::npos) << res.body.substr(0, 300);
    EXPECT_LT(res.body.size(), 1024u);
    EXPECT_EQ(world->Journal(), std::vector<std::string>{});
    EXPECT_EQ(images.Requests().size(), c.heads);
  }
  EXPECT_TRUE(ledger->All().empty());
}

TEST_F(VirtualMediaRoutesTest, OwnListenersAreRefused) {
  server.OtherListeners = {"127.0.0.1:" + std::to_string(images.port())};
  net::ServerResponse res = Call("/api/virtual_media/insert", Body(Image()));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("the agent's own listener"), std::string::npos) << res.body;
  EXPECT_TRUE(images.Requests().empty());
  EXPECT_TRUE(world->Journal().empty());
}

// Credentials written into the URL go to the BMC as the image server's login, never into
// the URL the BMC is given, the answers or the log.
TEST_F(VirtualMediaRoutesTest, InsertRemembersTheSlotAndKeepsSecretsOut) {
  const std::string with_login =
      "http://deploy:s3cr%21t@127.0.0.1:" + std::to_string(images.port()) + "/boot.iso";
  vardel::testing::LogCapture capture;
  net::ServerResponse res = Call("/api/virtual_media/insert", Body(with_login));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            "{\n    \"Status\": \"Success\",\n    \"Message\": \"" + std::string(kSlot) + "\"\n}");
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.9|root|calvin)",
                                      "Insert(" + Image() + "|deploy|s3cr!t)", "Close"}));
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
  EXPECT_TRUE(vardel::testing::HasLogLine(lines, 'I', "Order virtual media insert"));

  const auto held = ledger->All();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].address, "https://10.0.0.9");
  EXPECT_EQ(held[0].slot, kSlot);
  EXPECT_EQ(held[0].image, Image());
  EXPECT_FALSE(held[0].eject_due);
  // The state file names the BMC and the slot, with no password, readable by the agent only.
  const std::string file = vardel::testing::ReadFileOrEmpty(ledger->path());
  EXPECT_NE(file.find(kSlot), std::string::npos);
  EXPECT_EQ(file.find("calvin"), std::string::npos);
  EXPECT_EQ(file.find("s3cr"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ledger->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(
      metrics::Default().Render().find("vardel_virtual_media_inserted_slots{state=\"held\"} 1"),
      std::string::npos);

  // The explicit members win over the URL's credentials.
  world->journal.clear();
  res = Call("/api/virtual_media/insert",
             Body(with_login, R"(,"image_username":"u2","image_password":"p2")"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(world->Journal()[1], "Insert(" + Image() + "|u2|p2)");
}

TEST_F(VirtualMediaRoutesTest, BootInsertsThenRestartsFromCd) {
  net::ServerResponse res =
      Call("/api/virtual_media/boot", Body(Image(), R"(,"restart_mode":"UEFI")"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(world->Journal(), (std::vector<std::string>{"New(https://10.0.0.9|root|calvin)",
                                                        "Insert(" + Image() + "||)",
                                                        "RestartFromCD(UEFI)", "Close"}));
  EXPECT_EQ(ledger->All().size(), 1u);
}

// Whatever an order inserted is ejected when the order fails after the insert.
TEST_F(VirtualMediaRoutesTest, FailedOrdersLeaveNothingInserted) {
  struct Case {
    const char* name;
    std::function<void(MediaWorld&)> script;
    std::string message_part;
    std::vector<std::string> journal_tail;  // after New and Insert
    bool foreign_stays = false;             // media the agent did not insert stay in
  };
  const Case cases[] = {
      {"restart refused",
       [](MediaWorld& w) { w.restart_error = "reset type not allowed"; },
       "Boot server from virtual media got error: reset type not allowed",
       {"RestartFromCD(Legacy)", std::string("Eject(") + kSlot + ")", "Close"}},
      {"accepted and not kept",
       [](MediaWorld& w) {
         w.insert_cause = bmc::MediaCause::kNotKept;
         w.insert_error = "the slot shows no image after the insert";
         w.leave_in_slot = true;
       },
       "Boot server from virtual media got error: not_kept: the slot shows no image",
       {std::string("Eject(") + kSlot + ")", "Close"}},
      {"refused, nothing in the slot",
       [](MediaWorld& w) {
         w.insert_cause = bmc::MediaCause::kRefused;
         w.insert_error = "PropertyValueNotInList: TransferMethod";
       },
       "Boot server from virtual media got error: refused: PropertyValueNotInList",
       {"Close"}},
      {"slot busy with another image",
       [](MediaWorld& w) {
         w.slots.front().image = "http://192.0.2.7/tools/firmware.img";
         w.slots.front().inserted = true;
         w.insert_cause = bmc::MediaCause::kSlotBusy;
         w.insert_error = "the slot holds http://192.0.2.7/tools/firmware.img";
       },
       "Boot server from virtual media got error: slot_busy: the slot holds",
       {"Close"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<MediaWorld>();
    c.script(*world);
    net::ServerResponse res = Call("/api/virtual_media/boot", Body(Image()));
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find(c.message_part), std::string::npos) << res.body;
    std::vector<std::string> journal = world->Journal();
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(journal.begin() + 2, journal.end()), c.journal_tail);
    EXPECT_EQ(world->AnyInserted(), c.foreign_stays);
    EXPECT_TRUE(ledger->All().empty());
  }
}

// An eject that fails stays owed: the gauge shows it, and the retry task ejects it with the
// login the order gave.
TEST_F(VirtualMediaRoutesTest, AFailedEjectIsRetried) {
  ASSERT_EQ(Call("/api/virtual_media/insert", Body(Image())).status, 200);
  world->ejects_failing = 1;
  net::ServerResponse res = Call("/api/virtual_media/eject", Body(""));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("Eject virtual media got error: slot_busy: the slot would not let"),
            std::string::npos)
      << res.body;
  ASSERT_EQ(ledger->Due().size(), 1u);
  EXPECT_NE(metrics::Default().Render().find(
                "vardel_virtual_media_inserted_slots{state=\"eject_pending\"} 1"),
            std::string::npos);
  EXPECT_TRUE(world->AnyInserted());

  world->journal.clear();
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(1min);
  // Done once the retry's driver is closed (its last step).
  ASSERT_TRUE(vardel::testing::PollUntil([&] {
    const auto journal = world->Journal();
    return !journal.empty() && journal.back() == "Close";
  }));
  EXPECT_TRUE(ledger->All().empty());
  EXPECT_FALSE(world->AnyInserted());
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.9|root|calvin)",
                                      std::string("Eject(") + kSlot + ")", "Close"}));
  EXPECT_NE(metrics::Default().Render().find(
                "vardel_virtual_media_inserted_slots{state=\"eject_pending\"} 0"),
            std::string::npos);
}

TEST_F(VirtualMediaRoutesTest, EjectTakesWhatTheAgentInsertedOrEverySlot) {
  // Nothing inserted by the agent: the BMC is not asked.
  net::ServerResponse res = Call("/api/virtual_media/eject", Body(""));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("no virtual media inserted by the agent"), std::string::npos);
  EXPECT_TRUE(world->Journal().empty());

  res = Call("/api/virtual_media/eject", Body("", R"(,"all":true)"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.9|root|calvin)", "Eject()", "Close"}));

  ASSERT_EQ(Call("/api/virtual_media/insert", Body(Image())).status, 200);
  world->journal.clear();
  res = Call("/api/virtual_media/eject", Body(""));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.9|root|calvin)",
                                      std::string("Eject(") + kSlot + ")", "Close"}));
  EXPECT_TRUE(ledger->All().empty());
}

TEST_F(VirtualMediaRoutesTest, InfoShowsTheSlotsAndWhichTheAgentFilled) {
  world->slots.push_back({"/redfish/v1/Systems/1/VirtualMedia/USB1",
                          "USB1",
                          true,
                          {"USBStick"},
                          "http://admin:pw@10.2.2.2/tools.img",
                          true,
                          false,
                          "URI"});
  ASSERT_EQ(Call("/api/virtual_media/insert", Body(Image())).status, 200);
  net::ServerResponse res = Call("/api/virtual_media/info", Body(""));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = nlohmann::json::parse(res.body);
  ASSERT_EQ(doc["Slots"].size(), 2u);
  EXPECT_EQ(doc["Slots"][0]["path"], kSlot);
  EXPECT_EQ(doc["Slots"][0]["image"], Image());
  EXPECT_EQ(doc["Slots"][0]["inserted_by_agent"], true);
  EXPECT_EQ(doc["Slots"][1]["under_system"], true);
  EXPECT_EQ(doc["Slots"][1]["image"], "http://***@10.2.2.2/tools.img");
  EXPECT_EQ(doc["Slots"][1]["inserted_by_agent"], false);

  world->list_fails = true;
  res = Call("/api/virtual_media/info", Body(""));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, ErrorBody("List virtual media got error: connection refused"));
}

// An eject owed is never sent while an order to the same BMC runs: it stays owed, and goes
// once the order has ended.
TEST_F(VirtualMediaRoutesTest, OwedEjectsWaitForTheBmcsOrderToEnd) {
  ASSERT_EQ(Call("/api/virtual_media/insert", Body(Image())).status, 200);
  world->ejects_failing = 1;
  ASSERT_EQ(Call("/api/virtual_media/eject", Body("")).status, 400);
  ASSERT_EQ(ledger->Due().size(), 1u);

  std::promise<void> listing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  world->on_list = [&listing, released] {
    listing.set_value();
    released.wait();
  };
  auto order = std::async(std::launch::async,
                          [this] { return Call("/api/virtual_media/info", Body("")).status; });
  listing.get_future().wait();
  world->journal.clear();
  keeper->RetryDue();  // the info order holds the turn
  EXPECT_EQ(world->Journal(), std::vector<std::string>{});
  EXPECT_EQ(ledger->Due().size(), 1u);
  release.set_value();
  EXPECT_EQ(order.get(), 200);
  world->on_list = nullptr;
  keeper->RetryDue();
  EXPECT_TRUE(ledger->All().empty());
  EXPECT_FALSE(world->AnyInserted());
}

// The value of one series in the process's metrics, or -1 when it is not there.
double Series(const std::string& name) {
  const std::string text = metrics::Default().Render();
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

// What a BMC sends back is bounded in the answer: a megabyte of error text, ten thousand
// slots. Each failed insert is counted under its cause.
TEST_F(VirtualMediaRoutesTest, BmcAnswersStayBoundedAndFailuresAreCounted) {
  const std::string counter = "vardel_virtual_media_failures_total{cause=\"refused\"}";
  const double before = Series(counter);
  ASSERT_GE(before, 0);
  world->insert_cause = bmc::MediaCause::kRefused;
  world->insert_error = "Base.1.8.PropertyValueNotInList " + std::string(1 << 20, 'x');
  vardel::testing::LogCapture capture;
  net::ServerResponse res = Call("/api/virtual_media/insert", Body(Image()));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(res.status, 400);
  EXPECT_LT(res.body.size(), 2048u);
  EXPECT_NE(res.body.find("refused: Base.1.8.PropertyValueNotInList xxx"), std::string::npos);
  EXPECT_NE(res.body.find("bytes more)"), std::string::npos) << res.body.substr(0, 200);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 4096u);
  EXPECT_EQ(Series(counter), before + 1);

  // A BMC that echoes the image server's password in its error does not get it shown.
  world->insert_error = "cannot log in as deploy with password hunter2 at the image server";
  res = Call("/api/virtual_media/insert",
             Body(Image(), R"(,"image_username":"deploy","image_password":"hunter2")"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body.find("hunter2"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("with password *** at"), std::string::npos) << res.body;

  world = std::make_shared<MediaWorld>();
  for (int i = 0; i < 10000; ++i) {
    world->slots.push_back({"/redfish/v1/Managers/1/VirtualMedia/" + std::to_string(i),
                            std::to_string(i),
                            false,
                            {"USBStick"},
                            "",
                            false,
                            false,
                            ""});
  }
  res = Call("/api/virtual_media/info", Body(""));
  ASSERT_EQ(res.status, 200);
  auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["Slots"].size(), kMaxListedSlots);
  EXPECT_EQ(doc["Truncated"], 10001);
}

}  // namespace
}  // namespace vardel::api
