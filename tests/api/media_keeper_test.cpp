// The media the agent inserted, across an agent restart: the state file, the ejects owed
// after it, and a provisioning job's media when its job ends or outlives its limit.

#include "api/media_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/media_ledger.h"
#include "base/wait_clock.h"
#include "media_bmc.h"
#include "support/log_lines.h"
#include "support/test_util.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::MediaBMC;
using testing::MediaWorld;

constexpr char kCd[] = "/redfish/v1/Managers/1/VirtualMedia/CD1";
constexpr char kUsb[] = "/redfish/v1/Systems/1/VirtualMedia/USB1";

class MediaKeeperTest : public ::testing::Test {
 protected:
  std::shared_ptr<MediaKeeper> Keeper(std::shared_ptr<MediaLedger> ledger,
                                      MediaKeeper::LoginLookup managed = nullptr,
                                      std::chrono::seconds job_limit = kJobMediaTimeLimit) {
    return std::make_shared<MediaKeeper>(
        std::move(ledger),
        [this](const std::string& a, const std::string& u, const std::string& p,
               const std::string&) {
          world->Add("New(" + a + "|" + u + "|" + p + ")");
          return std::make_shared<MediaBMC>(world);
        },
        std::move(managed), clock, 1min, job_limit);
  }
  static bmc::MediaSlot Slot(const char* path) {
    bmc::MediaSlot s;
    s.path = path;
    return s;
  }

  vardel::testing::TempDir dir;
  std::string path = dir.File(kMediaStateFile);
  ManualWaitClock clock;
  std::shared_ptr<MediaWorld> world = std::make_shared<MediaWorld>();
};

// A restart forgets no insert: an API order's media stay held (the caller ejects them), a
// job's are owed (its watch is gone) and ejected with the registry's login, since the
// order's login was never written down.
TEST_F(MediaKeeperTest, AfterARestartTheJobsMediaAreEjected) {
  {
    auto ledger = std::make_shared<MediaLedger>(path);
    auto keeper = Keeper(ledger);
    const BmcLogin login{"root", "calvin", "default"};
    ASSERT_FALSE(keeper->Remember("https://10.0.0.1", login, Slot(kCd), "http://i/a.iso", ""));
    ASSERT_FALSE(keeper->Remember("https://10.0.0.2", login, Slot(kUsb), "http://i/b.iso", "SN2"));
  }
  const std::string file = vardel::testing::ReadFileOrEmpty(path);
  EXPECT_EQ(file.find("calvin"), std::string::npos) << file;

  auto ledger = std::make_shared<MediaLedger>(path);
  ASSERT_FALSE(ledger->Load());
  ASSERT_EQ(ledger->All().size(), 2u);
  const auto due = ledger->Due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].address, "https://10.0.0.2");
  EXPECT_EQ(due[0].slot, kUsb);
  EXPECT_EQ(due[0].image, "http://i/b.iso");

  std::vector<std::string> asked;
  auto keeper = Keeper(ledger, [&](const std::string& address) -> std::optional<BmcLogin> {
    asked.push_back(address);
    return BmcLogin{"admin", "registry-pw", "default"};
  });
  // The first run's task left its pause on the clock.
  const size_t before = clock.Pending();
  keeper->Start();
  ASSERT_TRUE(clock.WaitForPending(before + 1));
  clock.Advance(1min);
  // Done once the retry's driver is closed (its last step).
  ASSERT_TRUE(vardel::testing::PollUntil([&] {
    const auto journal = world->Journal();
    return !journal.empty() && journal.back() == "Close";
  }));
  EXPECT_EQ(ledger->All().size(), 1u);
  EXPECT_EQ(asked, std::vector<std::string>{"https://10.0.0.2"});
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.2|admin|registry-pw)",
                                      std::string("Eject(") + kUsb + ")", "Close"}));
  EXPECT_EQ(ledger->All()[0].address, "https://10.0.0.1");
  keeper->Stop();
  // The file follows: the next run holds only what is left.
  MediaLedger again(path);
  ASSERT_FALSE(again.Load());
  EXPECT_EQ(again.All(), ledger->All());
}

TEST_F(MediaKeeperTest, WithoutALoginTheEjectStaysOwed) {
  auto ledger = std::make_shared<MediaLedger>(path);
  ASSERT_FALSE(ledger->Add({"https://10.0.0.3", "default", kCd, "http://i/a.iso", "SN3", 1, true}));
  auto keeper = Keeper(ledger, [](const std::string&) { return std::nullopt; });
  vardel::testing::LogCapture capture;
  keeper->RetryDue();
  EXPECT_TRUE(vardel::testing::HasLogLine(capture.Lines(), 'E', "no credentials known for it"));
  EXPECT_EQ(ledger->Due().size(), 1u);
  EXPECT_TRUE(world->Journal().empty());
}

TEST_F(MediaKeeperTest, AJobsMediaGoWhenItEndsOrOutlivesItsLimit) {
  auto ledger = std::make_shared<MediaLedger>(path);
  auto keeper = Keeper(ledger, nullptr, 1h);
  const BmcLogin login{"root", "calvin", "default"};
  ASSERT_FALSE(keeper->Remember("https://10.0.0.4", login, Slot(kCd), "http://i/a.iso", "SN4"));
  ASSERT_FALSE(keeper->Remember("https://10.0.0.5", login, Slot(kCd), "http://i/b.iso", "SN5"));
  ASSERT_FALSE(keeper->Remember("https://10.0.0.6", login, Slot(kCd), "http://i/c.iso", ""));

  keeper->JobEnded("SN-other");
  EXPECT_TRUE(world->Journal().empty());
  keeper->JobEnded("SN4");
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.4|root|calvin)",
                                      std::string("Eject(") + kCd + ")", "Close"}));
  EXPECT_EQ(ledger->All().size(), 2u);

  // Within its limit the other job's media stay; past it they go, the API order's do not.
  world->journal.clear();
  keeper->RetryDue();
  EXPECT_TRUE(world->Journal().empty());
  HeldMedia old = ledger->Held("https://10.0.0.5").at(0);
  old.since -= 2 * 3600;
  ASSERT_FALSE(ledger->Add(old));
  keeper->RetryDue();
  EXPECT_EQ(world->Journal(),
            (std::vector<std::string>{"New(https://10.0.0.5|root|calvin)",
                                      std::string("Eject(") + kCd + ")", "Close"}));
  ASSERT_EQ(ledger->All().size(), 1u);
  EXPECT_EQ(ledger->All()[0].address, "https://10.0.0.6");
}

TEST_F(MediaKeeperTest, TheStateFileIsBoundedAndPrivate) {
  struct Case {
    const char* name;
    std::string content;
    bool fails;
  };
  const Case cases[] = {
      {"not JSON", "{", true},
      {"no list", R"({"slots":[]})", true},
      {"too large", R"({"media":[")" + std::string(kMaxMediaStateBytes, 'x') + "\"]}", true},
      {"entries without a BMC or slot are skipped",
       R"({"media":[{"slot":"/a"},{"address":"b"},7,{"address":"https://c","slot":"/s"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.WriteFile(std::string("state-") + c.name, c.content, 0644);
    MediaLedger ledger(file);
    Error err = ledger.Load();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    EXPECT_EQ(ledger.All().size(), c.fails ? 0u : 1u);
  }
  // A file of a wider mode is written back readable by the agent only.
  const std::string file = dir.WriteFile("wide", R"({"media":[]})", 0644);
  MediaLedger ledger(file);
  ASSERT_FALSE(ledger.Load());
  ASSERT_FALSE(ledger.Add({"https://10.0.0.7", "default", kCd, "http://i/a.iso", "", 1, false}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Bounded: a runaway caller cannot grow it without end (in memory: the bound is the
  // same, without a thousand writes of the file).
  MediaLedger memory;
  for (size_t i = 0; i < kMaxHeldMedia; ++i) {
    ASSERT_FALSE(memory.Add({"https://b" + std::to_string(i), "default", kCd, "", "", 1, false}));
  }
  EXPECT_TRUE(memory.Add({"https://one-more", "default", kCd, "", "", 1, false}));
  EXPECT_FALSE(memory.Add({"https://b7", "default", kCd, "http://again", "", 2, false}));
  EXPECT_EQ(memory.All().size(), kMaxHeldMedia);
}

}  // namespace
}  // namespace vardel::api
