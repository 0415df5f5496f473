// Virtual media against the simulator's controllers, served in process: for every way a
// controller differs, the insert either leaves the image in a slot the BMC really holds
// (and a restart from CD boots it), or fails with its cause and leaves nothing inserted.
// Also the pure rules of the insert's forms and the refusal of the IPMI driver.

#include "bmc/redfish_media.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "bmc/ipmi_manager.h"
#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "redfish_clock_util.h"
#include "redfish_test_util.h"
#include "sim_bmc_farm.h"
#include "support/fake_http_server.h"
#include "support/fake_ipmitool.h"

namespace vardel::bmc {
namespace {

using fleetsim::BmcQuirks;
using fleetsim::MediaQuirks;
using fleetsim::SimBmc;
using redfish_test::StepUntilReady;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Med1a-pw-35";
// Tests compare this text exactly with what the simulator says its slots hold and what it booted
// from, so a driver that rewrote the URL on the way would fail them.
constexpr const char* kImage = "http://203.0.113.5/images/install.iso";

// Pairs a simulated BMC with a driver whose pauses run on a clock the test moves by hand. The
// driver keeps the clock's address, so drivers are locals of a test body and are gone before the
// fixture's clock is.
class VirtualMediaTest : public SimBmcFarmTest {
 protected:
  // Starts a simulator with the given media behaviour and returns a driver logged on to it. The
  // simulator itself comes back through `bmc`, so a test can hold the driver's claims against the
  // BMC's own slots, boots and counters.
  std::shared_ptr<RedfishManager> Serve(const MediaQuirks& media, std::shared_ptr<SimBmc>* bmc) {
    BmcQuirks quirks;
    quirks.media = media;
    fleetsim::BmcInventory inventory;
    inventory.serial = "VM-1";
    *bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    (*bmc)->KeepRequestLog(SimBmc::kMaxRequestRecords);
    auto [url, err] = farm_->Serve(*bmc);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a pointer.
    EXPECT_FALSE(err) << err.message();
    auto d = std::make_shared<RedfishManager>(NewRedfishClient(url, kUser, kPassword, 5), "default",
                                              std::make_unique<GeneralPathGenerator>("1"));
    d->SetClock(&clock_);
    d->MediaWaits = {std::chrono::seconds(3), std::chrono::milliseconds(500)};
    return d;
  }

  // Runs a blocking order while stepping the driver's clock through its pauses.
  template <class F>
  auto Stepped(F order) {
    // The order needs a thread of its own: this thread must stay free to move the clock the order
    // waits on. Deferred launch would run it only inside get(), with nobody left to step the
    // clock.
    auto done = std::async(std::launch::async, order);
    EXPECT_TRUE(StepUntilReady(clock_, done)) << "the order did not end";
    // Waiting here for the result is also what lets callers pass lambdas that capture their locals
    // by reference: the order has ended before those locals can go.
    return done.get();
  }

  ManualWaitClock clock_;
};

// Gives the default behaviour with a single switch turned on, or with none for nullptr, so a
// failing case points at one difference between controllers.
MediaQuirks With(bool MediaQuirks::*quirk) {
  MediaQuirks q;
  if (quirk != nullptr) q.*quirk = true;
  return q;
}

// Each row runs against its own simulator. A row that expects success goes through insert, restart
// from CD and eject in that order, since the boot needs the image still in its slot; a row that
// expects a cause stops after checking that nothing was left behind.
TEST_F(VirtualMediaTest, EveryControllerBootsTheImageOrSaysWhyNotAndKeepsNothing) {
  struct Case {
    std::string name;
    bool MediaQuirks::*quirk;
    MediaImage image;
    MediaCause want_cause;       // kNone: inserted, booted from, ejected
    std::string want_slot;       // the slot's path suffix it lands in
    std::string want_text;       // in the error
    // An upper limit, not the exact number. The polite controller is allowed 7 requests and the
    // one that insists on Inserted 8, which leaves room for one more request after the first form
    // is refused.
    uint32_t max_requests;       // of the insert, slot listing included
    bool foreign_stays = false;  // another image, not ours, stays where it was
  };
  const MediaImage plain{kImage, "", ""};
  const MediaImage with_credentials{kImage, fleetsim::kSimImageUser, fleetsim::kSimImagePassword};
  // The two credentials rows share one switch and differ in the image alone: with a user name and
  // password the insert must succeed, without them it must end as kRefused and say what is
  // lacking.
  const std::vector<Case> cases = {
      {"polite", nullptr, plain, MediaCause::kNone, "/Managers/1/VirtualMedia/CD1", "", 7},
      {"system", &MediaQuirks::under_system, plain, MediaCause::kNone,
       "/Systems/1/VirtualMedia/CD1", "", 7},
      {"kvm", &MediaQuirks::kvm_slots, plain, MediaCause::kNone, "/Managers/1/VirtualMedia/CD1", "",
       11},
      {"dvd-only", &MediaQuirks::dvd_only, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/DVD1", "", 7},
      {"no-action", &MediaQuirks::no_action, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 7},
      {"odd-target", &MediaQuirks::odd_target, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 7},
      {"minimal-body", &MediaQuirks::minimal_body, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 7},
      {"inserted-needed", &MediaQuirks::inserted_required, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 8},
      {"protocol", &MediaQuirks::protocol_required, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 9},
      {"credentials", &MediaQuirks::credentials_required, with_credentials, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 8},
      {"credentials, none given", &MediaQuirks::credentials_required, plain, MediaCause::kRefused,
       "", "user name and password", 7},
      {"slow-eject", &MediaQuirks::slow_eject, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 7},
      {"not-kept", &MediaQuirks::not_kept, plain, MediaCause::kNotKept, "",
       "did not keep it: the slot holds no image", 14},
      {"unreachable", &MediaQuirks::unreachable_later, plain, MediaCause::kImageUnreachable, "",
       "did not connect it", 16},
      {"one-at-once", &MediaQuirks::one_at_once, plain, MediaCause::kSlotBusy, "",
       "another medium is in the way", 7, true},
      {"stuck", &MediaQuirks::stuck, plain, MediaCause::kSlotBusy, "",
       std::string("holds ") + fleetsim::kSimForeignImage + " and would not let it go", 7, true},
      {"many-slots", &MediaQuirks::many_slots, plain, MediaCause::kNone,
       "/Managers/1/VirtualMedia/CD1", "", 24},
      {"huge-error", &MediaQuirks::huge_error, plain, MediaCause::kRefused, "", "HTTP 400", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each row, so no slot contents, boots or counters carry over from the row
    // before.
    std::shared_ptr<SimBmc> bmc;
    auto d = Serve(With(c.quirk), &bmc);
    // Read after the driver is made and just before the insert, so the difference covers the
    // insert alone. With 2 before and 9 after, the driver would have to report 7.
    const int64_t before = bmc->Counters().requests;
    MediaResult put = Stepped([&] { return d->InsertVirtualMedia(c.image); });
    // The count is the BMC's own.
    EXPECT_EQ(put.requests, bmc->Counters().requests - before);
    EXPECT_LE(put.requests, c.max_requests);
    // Compared by name so that a mismatch prints the two causes as words.
    EXPECT_EQ(MediaCauseName(put.cause), std::string(MediaCauseName(c.want_cause)));
    if (c.want_cause != MediaCause::kNone) {
      ASSERT_TRUE(put.err);
      EXPECT_NE(put.err.message().find(c.want_text), std::string::npos) << put.err.message();
      // Matters most for the huge-error row: whatever length the BMC answers with, the error
      // passed on must stay short enough to log.
      EXPECT_LT(put.err.message().size(), 2048U);
      EXPECT_EQ(put.err.message().find(fleetsim::kSimImagePassword), std::string::npos);
      // Never a false success, and nothing of ours left in any slot.
      EXPECT_TRUE(bmc->MediaSlotsHolding(kImage).empty());
      if (c.foreign_stays) {
        // The insert may neither evict the other image for good nor copy it elsewhere, so exactly
        // one slot must still hold it.
        EXPECT_EQ(bmc->MediaSlotsHolding(fleetsim::kSimForeignImage).size(), 1U);
      }
      continue;
    }
    ASSERT_FALSE(put.err) << put.err.message();
    EXPECT_TRUE(put.slot.path.ends_with(c.want_slot)) << put.slot.path;
    EXPECT_TRUE(put.slot.inserted);
    EXPECT_EQ(put.slot.image, kImage);
    // Comparing the member pointers gives true for the "system" row alone, so this checks the flag
    // both ways: set for a slot below the system, clear for one below the manager.
    EXPECT_EQ(put.slot.under_system, c.quirk == &MediaQuirks::under_system);
    // Equality with a list of one path proves two things at once: the BMC holds the image in the
    // slot the driver named, and in no other.
    EXPECT_EQ(bmc->MediaSlotsHolding(kImage), std::vector<std::string>{put.slot.path});

    ASSERT_FALSE(Stepped([&] { return d->RestartFromCD("UEFI"); }));
    // One entry means one boot. A second restart would add an entry and fail here, as would a boot
    // from anything but the image.
    EXPECT_EQ(bmc->MediaBoots(), std::vector<std::string>{kImage});

    // Ejects by the path the insert returned, which shows that this path can be handed back as it
    // is; other tests pass an empty list instead.
    MediaResult out = Stepped([&] { return d->EjectVirtualMedia({put.slot.path}); });
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.slot.inserted);
    EXPECT_TRUE(bmc->MediaSlotsHolding(kImage).empty());
  }
}

TEST_F(VirtualMediaTest, ReadsTheSlotsInEveryServiceShape) {
  // Links relative, absolute or with a trailing "/", pages, $expand served or answered
  // without bodies: the same two slots, and the insert lands in the CD one.
  for (const char* layout :
       {"paged", "expand", "expand-wrong", "relative-links", "absolute-links", "trailing-slash"}) {
    SCOPED_TRACE(layout);
    BmcQuirks quirks;
    // Asserted so that a layout name the simulator does not know stops the test instead of quietly
    // running the default layout under the wrong label.
    ASSERT_TRUE(quirks.layout.Set(layout));
    auto bmc = std::make_shared<SimBmc>(kUser, kPassword, fleetsim::BmcInventory{},
                                        fleetsim::BmcFaults{}, quirks);
    auto [url, err] = farm_->Serve(bmc);
    ASSERT_FALSE(err) << err.message();
    // The URL is known only once the farm serves the BMC, so the origin can't be given at
    // construction. It is set before the driver is made, ahead of any request.
    bmc->SetOrigin(url);
    std::shared_ptr<RedfishManager> d =
        NewRedfishManager(NewRedfishClient(url, kUser, kPassword, 5), "default");
    d->SetClock(&clock_);
    auto [slots, list_err] = d->ListVirtualMedia();
    ASSERT_FALSE(list_err) << list_err.message();
    std::vector<std::string> ids;
    for (const MediaSlot& s : slots) ids.push_back(s.id);
    // Order and number both count: a page read twice would give four ids and a page missed would
    // give one, and either fails the comparison.
    EXPECT_EQ(ids, (std::vector<std::string>{"CD1", "USB1"}));
    MediaResult put = Stepped([&] { return d->InsertVirtualMedia({kImage, "", ""}); });
    ASSERT_FALSE(put.err) << put.err.message();
    EXPECT_EQ(put.slot.id, "CD1");
    EXPECT_EQ(bmc->MediaSlotsHolding(kImage).size(), 1U);
    ASSERT_FALSE(Stepped([&] { return d->EjectVirtualMedia({}); }).err);
    EXPECT_TRUE(bmc->MediaSlotsHolding(kImage).empty());
  }
}

TEST_F(VirtualMediaTest, RestartFromCdAfterAnInsertKeepsTheOrderRules) {
  // The boot from the inserted image goes through the boot override's checks: a target the
  // system does not list, an override the board drops or a system without a reset action
  // send no restart; a board that takes only upper-case targets boots the image all the same.
  struct Case {
    const char* name;
    // Takes both structs because the switches are spread over them: upper-case targets are a
    // fault, while the other three rows set quirks.
    std::function<void(BmcQuirks&, fleetsim::BmcFaults&)> shape;
    std::string want_error;  // "" for a boot from the image
  };
  const Case cases[] = {
      {"upper-case targets",
       [](BmcQuirks&, fleetsim::BmcFaults& f) { f.upper_case_targets = true; }, ""},
      {"Cd not listed", [](BmcQuirks& q, fleetsim::BmcFaults&) { q.layout.short_lists = true; },
       "not Cd: nothing was sent"},
      {"override dropped", [](BmcQuirks& q, fleetsim::BmcFaults&) { q.boot_reverts_all = true; },
       "did not keep the boot override"},
      {"no reset action", [](BmcQuirks& q, fleetsim::BmcFaults&) { q.layout.no_reset = true; },
       "has no reset action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmcQuirks quirks;
    fleetsim::BmcFaults faults;
    // Must run before the simulator is built, since quirks and faults go in through its
    // constructor.
    c.shape(quirks, faults);
    auto bmc = std::make_shared<SimBmc>(kUser, kPassword, fleetsim::BmcInventory{}, faults, quirks);
    auto [url, err] = farm_->Serve(bmc);
    ASSERT_FALSE(err) << err.message();
    auto d = std::make_shared<RedfishManager>(NewRedfishClient(url, kUser, kPassword, 5), "default",
                                              std::make_unique<GeneralPathGenerator>("1"));
    d->SetClock(&clock_);
    // The insert has to succeed in each row, including those that expect an error, so that a
    // failure further down can come only from the restart.
    ASSERT_FALSE(Stepped([&] { return d->InsertVirtualMedia({kImage, "", ""}); }).err);
    Error restarted = Stepped([&] { return d->RestartFromCD(""); });
    if (c.want_error.empty()) {
      ASSERT_FALSE(restarted) << restarted.message();
      EXPECT_EQ(bmc->MediaBoots(), std::vector<std::string>{kImage});
    } else {
      ASSERT_TRUE(restarted);
      EXPECT_NE(restarted.message().find(c.want_error), std::string::npos) << restarted.message();
      // The error text alone would not prove that the restart was held back; the BMC's own reset
      // log does.
      EXPECT_TRUE(bmc->ResetLog().empty());
      EXPECT_TRUE(bmc->MediaBoots().empty());
    }
  }
}

TEST_F(VirtualMediaTest, ListsTheSlotsAndEjectsEveryOneHoldingMedia) {
  std::shared_ptr<SimBmc> bmc;
  auto d = Serve(With(&MediaQuirks::slow_eject), &bmc);
  // Listing is called directly, without Stepped, as it has no pause that needs the clock moved.
  auto [slots, err] = d->ListVirtualMedia();
  ASSERT_FALSE(err) << err.message();
  // Asserted because the lines below index both slots.
  ASSERT_EQ(slots.size(), 2U);
  EXPECT_EQ(slots[0].path, "/redfish/v1/Managers/1/VirtualMedia/CD1");
  EXPECT_EQ(slots[0].media_types, (std::vector<std::string>{"CD", "DVD"}));
  EXPECT_EQ(slots[1].media_types, std::vector<std::string>{"USBStick"});
  EXPECT_FALSE(slots[0].inserted);

  ASSERT_FALSE(Stepped([&] { return d->InsertVirtualMedia({kImage, "", ""}); }).err);
  // An insert while the slot shows media (ours, from before) ejects first and inserts
  // again, so only what the BMC holds now counts.
  MediaResult again = Stepped([&] { return d->InsertVirtualMedia({kImage, "", ""}); });
  ASSERT_FALSE(again.err) << again.err.message();
  // Empty: every slot holding media; the one that is slow to show it is read until it does.
  MediaResult out = Stepped([&] { return d->EjectVirtualMedia({}); });
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(bmc->MediaSlotsHolding(kImage).empty());
  // A slot the BMC does not list is named.
  MediaResult unknown =
      Stepped([&] { return d->EjectVirtualMedia({"/redfish/v1/Managers/1/VirtualMedia/CD9"}); });
  ASSERT_TRUE(unknown.err);
  // The error must carry the path that was asked for, so a caller who passed several can tell
  // which one was wrong.
  EXPECT_NE(unknown.err.message().find("VirtualMedia/CD9"), std::string::npos);
}

// The same stuck slot gives different causes by order: an insert that can't clear it reports
// kSlotBusy, while a plain eject reports kRefused, because there the BMC's refusal is itself the
// result.
TEST_F(VirtualMediaTest, AStuckSlotsEjectFailureNamesTheSlot) {
  std::shared_ptr<SimBmc> bmc;
  auto d = Serve(With(&MediaQuirks::stuck), &bmc);
  MediaResult out = Stepped([&] { return d->EjectVirtualMedia({}); });
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.cause, MediaCause::kRefused);
  EXPECT_NE(out.err.message().find("/redfish/v1/Managers/1/VirtualMedia/CD1"), std::string::npos)
      << out.err.message();
  EXPECT_NE(out.err.message().find("HTTP 500"), std::string::npos);
}

// Each URL breaks a rule of its own: scheme, user info, length, missing host, a space, and no URL
// at all. The request counter is compared once after the loop, so it covers all six.
TEST_F(VirtualMediaTest, ABadImageUrlSendsNothing) {
  std::shared_ptr<SimBmc> bmc;
  auto d = Serve({}, &bmc);
  const int64_t before = bmc->Counters().requests;
  for (const std::string& url :
       {std::string("ftp://203.0.113.5/a.iso"), std::string("http://user:pw@203.0.113.5/a.iso"),
        "http://203.0.113.5/" + std::string(64 * 1024, 'a'), std::string("http:///a.iso"),
        std::string("http://203.0.113.5/a b.iso"), std::string()}) {
    // Called without Stepped on purpose: the refusal has to come before any pause, as nobody is
    // moving the clock here.
    MediaResult r = d->InsertVirtualMedia({url, "", ""});
    // Shows only the first 40 characters, or a failure on the third URL would print more than 64
    // KiB.
    ASSERT_TRUE(r.err) << url.substr(0, 40);
    EXPECT_EQ(r.cause, MediaCause::kUnsupported);
    EXPECT_EQ(r.err.message().find("pw@"), std::string::npos);
    EXPECT_LT(r.err.message().size(), 512U);
  }
  EXPECT_EQ(bmc->Counters().requests, before);
}

TEST(VirtualMediaLinksTest, AnActionTargetOffTheBmcIsNeverFollowed) {
  // The credentials go with every request: a slot whose action points at another host
  // fails the order before anything is sent there, or anywhere.
  testing::FakeHttpServerOptions tls;
  tls.tls = true;
  testing::FakeHttpServer server(tls);
  using redfish_test::Answer;
  server.SetDefault("GET", "/redfish/v1/Systems/1", Answer(200, "", redfish_test::Orderable()));
  // The link has no leading "/", and the collection is served directly below the service root. The
  // driver therefore has to resolve it against /redfish/v1/ and not against the manager's path, or
  // it would never reach the slot.
  server.SetDefault("GET", "/redfish/v1/Managers/1",
                    Answer(200, "", R"({"VirtualMedia": {"@odata.id": "VirtualMedia"}})"));
  server.SetDefault(
      "GET", "/redfish/v1/VirtualMedia",
      Answer(200, "", R"({"Members": [{"@odata.id": "/redfish/v1/VirtualMedia/CD1"}]})"));
  // The slot is empty and takes CDs, so nothing but the action's target stands in the way of an
  // insert. That ties the expected error to the foreign host.
  server.SetDefault("GET", "/redfish/v1/VirtualMedia/CD1", Answer(200, "", R"({
      "Id": "CD1", "MediaTypes": ["CD"], "Image": null, "Inserted": false,
      "Actions": {"#VirtualMedia.InsertMedia": {"target": "https://198.51.100.9/insert"}}})"));
  auto d = redfish_test::MakeDriver(server.url());
  MediaResult put = d->InsertVirtualMedia({kImage, "", ""});
  ASSERT_TRUE(put.err);
  EXPECT_NE(put.err.message().find("/redfish/v1/VirtualMedia/CD1"), std::string::npos)
      << put.err.message();
  EXPECT_TRUE(server.Requests("POST", "/insert").empty());
  // Reading the resources is allowed, changing anything is not: even requests to the BMC itself
  // must all be GETs.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "GET") << r.path;
  EXPECT_EQ(put.requests, server.RequestCount());
}

TEST(VirtualMediaIpmiTest, RefusedBeforeAnythingIsRun) {
  vardel::testing::FakeIpmitool tool;
  BMCManagerPtr d = createIPMIManager("192.0.2.10", "admin", "pw", "ipmi", 5, {tool.path()});
  auto [slots, err] = d->ListVirtualMedia();
  MediaResult put = d->InsertVirtualMedia({kImage, "", ""});
  MediaResult out = d->EjectVirtualMedia({});
  // All three calls must fail alike, in kind and in exact wording, so callers can treat the driver
  // as a whole as lacking virtual media.
  for (const Error* e : {&err, &put.err, &out.err}) {
    ASSERT_TRUE(*e);
    EXPECT_EQ(e->kind(), ErrorKind::kUnsupported);
    EXPECT_EQ(e->message(), "virtual media needs the Redfish driver");
  }
  EXPECT_EQ(put.cause, MediaCause::kUnsupported);
  EXPECT_EQ(put.requests, 0U);
  // Shows that the refusal is made inside the driver: the tool was never started, not even to look
  // at the BMC.
  EXPECT_TRUE(tool.Calls().empty());
}

TEST(VirtualMediaFormsTest, TheNextFormFollowsWhatTheRefusalNames) {
  // Builds a Redfish error answer and runs it through ReadBmcMessage, so the cases cover the
  // parsing too. With an empty `property` the answer has no RelatedProperties, and a name can then
  // be found only in the message text.
  auto refusal = [](const std::string& id, const std::string& property,
                    const std::string& message = "refused") {
    OrderedJson info = {{"MessageId", id}, {"Message", message}};
    if (!property.empty()) info["RelatedProperties"] = {"#/" + property};
    OrderedJson body;
    body["error"]["code"] = "Base.1.8.GeneralError";
    body["error"]["@Message.ExtendedInfo"] = OrderedJson::array({info});
    return ReadBmcMessage(JsonMarshal(body));
  };
  // `none` is the image alone, and each of the next three forms differs from it in one member, so
  // a case shows exactly which member was added or dropped.
  InsertForm none;
  InsertForm inserted;
  inserted.inserted = true;
  InsertForm protocol;
  protocol.protocol = true;
  InsertForm credentials;
  credentials.credentials = true;
  struct Case {
    const char* name;
    InsertForm sent;
    BmcMessage said;
    bool have_credentials;
    // nullopt means there is no further form worth sending, and the insert should end with the
    // refusal it has.
    std::optional<InsertForm> want;
    bool want_credentials_asked;
  };
  // The first two rows are opposites: a missing Inserted adds the member, an unsupported one takes
  // it out again. In the last row the BMC misses a member that was already sent, so the same form
  // would only be refused again and the answer is nullopt.
  const Case cases[] = {
      {"missing Inserted", none, refusal("Base.1.8.ActionParameterMissing", "Inserted"), false,
       inserted, false},
      {"Inserted not supported", inserted,
       refusal("Base.1.8.ActionParameterNotSupported", "Inserted"), false, none, false},
      {"property only in the message", none,
       refusal("Base.1.8.ActionParameterMissing", "",
               "The parameter TransferProtocolType is required"),
       false, protocol, false},
      {"credentials asked, given", none, refusal("Base.1.8.ActionParameterMissing", "UserName"),
       true, credentials, false},
      {"credentials asked, none", none, refusal("Base.1.8.ActionParameterMissing", "UserName"),
       false, std::nullopt, true},
      {"nothing named", none, refusal("Base.1.8.ActionNotSupported", ""), false, std::nullopt,
       false},
      {"missing what was sent", inserted, refusal("Base.1.8.ActionParameterMissing", "Inserted"),
       false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false for each case, so a true left by the row before can't pass for this one's.
    bool asked = false;
    EXPECT_EQ(NextInsertForm(c.sent, c.said, c.have_credentials, &asked), c.want);
    EXPECT_EQ(asked, c.want_credentials_asked);
  }
  // The minimal body is the image alone; each member only as the form says.
  const MediaImage image{"https://203.0.113.5/a.iso", "u", "secret"};
  // The image does carry a user name and password here, yet the body must leave them out because
  // the form doesn't ask for them.
  EXPECT_EQ(JsonMarshal(InsertBody(none, image)), R"({"Image":"https://203.0.113.5/a.iso"})");
  InsertForm all{true, true, true, true, true};
  // An exact text comparison, so the order of the members is checked too. HTTPS follows from the
  // scheme of the image's URL.
  EXPECT_EQ(JsonMarshal(InsertBody(all, image)),
            R"({"Image":"https://203.0.113.5/a.iso","Inserted":true,"WriteProtected":true,)"
            R"("TransferProtocolType":"HTTPS","TransferMethod":"Stream","UserName":"u",)"
            R"("Password":"secret"})");
  // What the BMC says is carried bounded, and never the image server's password.
  BmcMessage echoed = refusal("Oem.Refused", "", "bad password secret for u");
  // Only the password is masked; the user name "u" stays readable in the same sentence.
  EXPECT_EQ(Said(echoed, "secret"), " (the BMC said: Oem.Refused: bad password *** for u)");
  BmcMessage huge = refusal("Oem.Refused", "", std::string(size_t{1} << 20, 'x'));
  // The message is 1 MiB long. The 64 bytes are room for the text around the bounded part: the
  // opening words, the message id with its colon and space, and the closing bracket come to 30.
  EXPECT_LE(Said(huge, "").size(), kMaxBmcMessageBytes + 64);
}

}  // namespace
}  // namespace vardel::bmc
