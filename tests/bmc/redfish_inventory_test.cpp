// The Redfish driver's reads: power state, identity, processors and memory, and what a
// misbehaving BMC (garbage, wrong types, huge bodies, silence) makes of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "redfish_test_util.h"

namespace vardel::bmc {
namespace {

using redfish_test::Answer;
using redfish_test::MakeDriver;
using redfish_test::Summaries;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;

// Drivers from MakeDriver start at this system, so the tests serve no Systems collection to find
// it by. The two collections below are reached through the links that Linked() writes into the
// system's body.
constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kProcs = "/redfish/v1/Systems/1/Processors";
constexpr const char* kMem = "/redfish/v1/Systems/1/Memory";

// Options for a fake server that speaks TLS. Tests that build FakeHttpServer without them run
// against its default options.
FakeHttpServerOptions Tls() {
  FakeHttpServerOptions o;
  o.tls = true;
  return o;
}

// The scans' reading: on the event loop, waited for here.
Result<std::unique_ptr<ServerInfo>> CollectOnLoop(RedfishManager& driver) {
  // The callback holds a reference to this promise on the stack, so the function must not return
  // before the callback has run; the wait at the end ensures that. A callback that ran twice would
  // throw std::future_error out of set_value.
  std::promise<Result<std::unique_ptr<ServerInfo>>> answer;
  auto got = answer.get_future();
  driver.CollectServerInfoAsync(
      [&answer](Result<std::unique_ptr<ServerInfo>> r) { answer.set_value(std::move(r)); });
  // Waits without a limit: a callback that never came would hang the test instead of failing it.
  // For the same reason this must not be called on the event loop's own thread, which would then
  // wait for itself.
  return got.get();
}

// Reads the power state on the event loop; it switches nothing on. The promise follows the same
// lifetime rule as in CollectOnLoop: it lives until get() has the callback's answer.
Result<std::string> PowerOnLoop(RedfishManager& driver) {
  std::promise<Result<std::string>> answer;
  auto got = answer.get_future();
  driver.CollectPowerStateAsync([&answer](Result<std::string> r) { answer.set_value(r); });
  return got.get();
}

// A system resource as the fixtures write it, with the links to its two collections.
std::string Linked(const std::string& system) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object, so the next line hands it back unchanged.
  Json body = Json::parse(system, nullptr, false);
  if (!body.is_object()) return system;
  // A braced list holding one pair that starts with a string becomes a JSON object, here
  // {"@odata.id": "..."}. A Processors or Memory member already in the fixture is replaced.
  body["Processors"] = {{"@odata.id", kProcs}};
  body["Memory"] = {{"@odata.id", kMem}};
  return body.dump();
}

// Builds a collection body from links, in their order: one link "/m/1" gives
// {"Members":[{"@odata.id":"/m/1"}]}.
std::string Members(const std::vector<std::string>& links) {
  // Starts as an array so that an empty list of links still gives "Members": []. A default Json
  // would stay null.
  Json members = Json::array();
  for (const auto& l : links) members.push_back({{"@odata.id", l}});
  return Json{{"Members", members}}.dump();
}

// Pins which field counts as the serial number. "Dell Inc." and "DELL INC" both select the SKU,
// while "Dell" alone does not. An SKU that is empty or not a string falls back to SerialNumber,
// and a SerialNumber that is not a string reads as empty.
TEST(RedfishInventoryTest, SerialNumberRule) {
  struct Case {
    std::string system;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"Manufacturer": "Dell Inc.", "SKU": "7XQ1", "SerialNumber": "CN70"})", "7XQ1"},
      {R"({"Manufacturer": "DELL INC", "SKU": "7XQ1", "SerialNumber": "CN70"})", "7XQ1"},
      {R"({"Manufacturer": "Dell Inc.", "SKU": "", "SerialNumber": "CN70"})", "CN70"},
      {R"({"Manufacturer": "Dell Inc.", "SKU": 5, "SerialNumber": "CN70"})", "CN70"},
      {R"({"Manufacturer": "Dell", "SKU": "7XQ1", "SerialNumber": "CN70"})", "CN70"},
      {R"({"Manufacturer": "Lenovo", "SKU": "7XQ1", "SerialNumber": "J30"})", "J30"},
      {R"({"Manufacturer": "Dell Inc.", "SKU": "7XQ1"})", "7XQ1"},
      {R"({"SerialNumber": 12})", ""},
  };
  for (const auto& c : cases) {
    // getServerSN works on parsed JSON alone, so this needs no server. The parse throws on
    // malformed text, so a typing slip in a row fails the test instead of comparing as an empty
    // object.
    EXPECT_EQ(RedfishManager::getServerSN(Json::parse(c.system)), c.want) << c.system;
  }
}

// Runs three readings on one driver over the same fixture: the blocking inventory, the event
// loop's inventory, and the basic information. The first is checked field by field and then serves
// as the reference for the second.
TEST(RedfishInventoryTest, FullInventory) {
  FakeHttpServer server(Tls());
  server.SetDefault("GET", kSys, Answer(200, "\"x\"", Linked(R"({
      "Manufacturer": "Dell Inc.", "Model": "PowerEdge R640", "SKU": "7XQ1",
      "SerialNumber": "CN70", "UUID": "4c4c-4544", "PowerState": "Off",
      "BiosVersion": "2.11.2", "Extra": {"ignored": true}})")));
  server.SetDefault("GET", kProcs,
                    Answer(200, "",
                           Members({"/redfish/v1/Systems/1/Processors/CPU.1",
                                    "/redfish/v1/Systems/1/Processors/CPU.2"})));
  server.SetDefault("GET", "/redfish/v1/Systems/1/Processors/CPU.1", Answer(200, "", R"({
      "Manufacturer": "Intel", "Model": "Xeon Gold 6230", "TotalCores": 20,
      "TotalThreads": 40})"));
  // Missing and mistyped numbers read as 0; the processor is still listed.
  server.SetDefault("GET", "/redfish/v1/Systems/1/Processors/CPU.2", Answer(200, "", R"({
      "Manufacturer": "Intel", "Model": "Xeon Gold 6230", "TotalThreads": "40"})"));
  std::vector<std::string> dimms;
  // Twelve modules of 16384 MiB make 196608 MiB, which is the 192 GiB expected below.
  for (int i = 1; i <= 12; ++i) {
    std::string link = "/redfish/v1/Systems/1/Memory/DIMM" + std::to_string(i);
    dimms.push_back(link);
    // The first module has an empty serial number and must still be listed. The fractional speed
    // 2933.7 must read as 2933: the fraction is cut off, not rounded.
    server.SetDefault("GET", link,
                      Answer(200, "",
                             Json{{"Id", "DIMM" + std::to_string(i)},
                                  {"SerialNumber", i == 1 ? "" : "S" + std::to_string(i)},
                                  {"Manufacturer", "Samsung"},
                                  {"MemoryDeviceType", "DDR4"},
                                  {"CapacityMiB", 16384},
                                  {"OperatingSpeedMhz", 2933.7}}
                                 .dump()));
  }
  server.SetDefault("GET", kMem, Answer(200, "", Members(dimms)));

  auto driver = MakeDriver(server.url());
  auto [info, err] = driver->CollectServerInfo();
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Manufacturer, "Dell Inc.");
  EXPECT_EQ(info->Model, "PowerEdge R640");
  // The SKU wins over "CN70" here, so the rule that SerialNumberRule checks also holds in a whole
  // reading.
  EXPECT_EQ(info->SerialNumber, "7XQ1");
  EXPECT_EQ(info->UUID, "4c4c-4544");
  EXPECT_EQ(info->PowerState, "Off");
  EXPECT_EQ(info->BiosVersion, "2.11.2");
  // Compares whole records, so the two trailing strings, which the fixture never supplies, must be
  // empty as well. The second processor's threads come as the string "40" and are not converted.
  EXPECT_EQ(info->Processors,
            (std::vector<ProcessorInfo>{{"Intel", "Xeon Gold 6230", 20, 40, "", ""},
                                        {"Intel", "Xeon Gold 6230", 0, 0, "", ""}}));
  // The totals add up what was read: 20 + 0 cores and 40 + 0 threads.
  EXPECT_EQ(info->TotalCores, 20);
  EXPECT_EQ(info->TotalThreads, 40);
  ASSERT_EQ(info->Memory.size(), 12u);
  EXPECT_EQ(info->Memory[0], (MemoryInfo{"DIMM1", "Samsung", "DDR4", "", 16384, 2933, ""}));
  EXPECT_EQ(info->Memory[11].SerialNumber, "S12");
  EXPECT_EQ(info->MemorySizeGiB, 192);
  // The BIOS entry is built from the system's BiosVersion. No answer is set up for the service
  // root, and the reading still succeeds with this as its only firmware entry.
  EXPECT_EQ(info->Firmware, (std::vector<FirmwareInfo>{{"BIOS", "2.11.2", false}}));
  // One request for the system, one per collection, one per member, one after another, and
  // the service root for its UpdateService (this driver was given its system).
  EXPECT_EQ(server.RequestCount(), 1u + 1u + 2u + 1u + 12u + 1u);

  // The reading on the event loop sends the same requests in the same order and reads the
  // same inventory.
  const std::vector<std::string> blocking_requests = Summaries(server);
  // The first reading's requests are copied before the log is cleared; otherwise the second
  // reading's list would be compared with one that also holds the first.
  server.ClearRequests();
  auto [looped, looped_err] = CollectOnLoop(*driver);
  ASSERT_FALSE(looped_err) << looped_err.message();
  ASSERT_NE(looped, nullptr);
  EXPECT_EQ(*looped, *info);
  EXPECT_EQ(Summaries(server), blocking_requests);

  // Both collections are still linked and served, yet the basic reading must leave the lists empty
  // and the memory total at 0. The identity fields follow the same serial number rule.
  auto [basic, basic_err] = driver->CollectServerBasicInfo();
  ASSERT_FALSE(basic_err);
  EXPECT_EQ(basic->SerialNumber, "7XQ1");
  EXPECT_TRUE(basic->Processors.empty());
  EXPECT_TRUE(basic->Memory.empty());
  EXPECT_EQ(basic->MemorySizeGiB, 0);
}

// Pins how the memory total is formed: the capacities are summed in MiB first, and the sum is
// divided by 1024 and rounded down once. Two modules of 1536 MiB give 3072 / 1024 = 3, where
// dividing each one first would give 2.
TEST(RedfishInventoryTest, MemoryTotalsAndOddMembers) {
  struct Case {
    std::string name;
    std::string collection;           // memory collection body
    std::vector<int64_t> capacities;  // of /m/1, /m/2, ...
    int64_t want_gib;
    size_t want_modules;
  };
  // In the mixed row, 1, "x" and null vanish, the object without a link becomes an empty record,
  // and /m/1 adds 2048 MiB: two modules, 2 GiB. In the last row a sum that wrapped around would
  // come to -7 MiB and give 0 GiB; stopping at the limit keeps the total at 9007199254740991 GiB.
  const std::vector<Case> cases = {
      {"one module of 1535 MiB", Members({"/m/1"}), {1535}, 1, 1},
      {"no modules", R"({"Members": []})", {}, 0, 0},
      {"no Members member", R"({"Name": "Memory"})", {}, 0, 0},
      {"Members not an array", R"({"Members": "x"})", {}, 0, 0},
      {"non-objects skipped, link-less objects kept empty",
       R"({"Members": [1, "x", null, {"Name": "no link"}, {"@odata.id": "/m/1"}]})",
       {2048},
       2,
       2},
      {"two odd halves", Members({"/m/1", "/m/2"}), {1536, 1536}, 3, 2},
      {"a sum past the int64 range stops at its limit",
       Members({"/m/1", "/m/2", "/m/3"}),
       {INT64_MAX, INT64_MAX, -5},
       (INT64_MAX - 5) / 1024,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    server.SetDefault("GET", kSys, Answer(200, "", Linked(R"({"PowerState": "On"})")));
    // An empty processor collection is served because a linked collection that fails would fail
    // the whole reading and hide the memory result.
    server.SetDefault("GET", kProcs, Answer(200, "", R"({"Members": []})"));
    server.SetDefault("GET", kMem, Answer(200, "", c.collection));
    for (size_t i = 0; i < c.capacities.size(); ++i) {
      // Index 0 of the capacities belongs to /m/1, hence the i + 1. The paths must match the links
      // written in the collection body.
      server.SetDefault(
          "GET", "/m/" + std::to_string(i + 1),
          Answer(200, "", Json{{"Id", "m"}, {"CapacityMiB", c.capacities[i]}}.dump()));
    }
    auto driver = MakeDriver(server.url());
    auto [info, err] = driver->CollectServerInfo();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(info->MemorySizeGiB, c.want_gib);
    EXPECT_EQ(info->Memory.size(), c.want_modules);
    for (const auto& m : info->Memory) {
      // Each served module has the Id "m", so an empty name marks the record made from a member
      // without a link.
      if (m.Name.empty()) {
        EXPECT_EQ(m, MemoryInfo{});
        // An empty serial number is left out of the JSON altogether instead of being written as an
        // empty string.
        EXPECT_FALSE(ToJson(m).contains("serialNumber"));
      }
    }
  }
}

// Calls SetInventory directly, without a server, to check the sums alone. Signed overflow is
// undefined in C++, so the totals have to stop at the limit before an addition passes it.
TEST(RedfishInventoryTest, ProcessorTotalsStopAtTheInt64Limits) {
  ServerInfo info;
  // The first processor already puts the cores at the upper limit and the threads at the lower
  // one. The next two push further in the same directions, by 7 and then 1, and must leave both
  // totals where they are.
  SetInventory(&info,
               {{"a", "x", INT64_MAX, INT64_MIN, "", ""},
                {"b", "y", 7, -7, "", ""},
                {"c", "z", 1, -1, "", ""}},
               {});
  EXPECT_EQ(info.TotalCores, INT64_MAX);
  EXPECT_EQ(info.TotalThreads, INT64_MIN);
  // Reaching a limit affects only the totals; the processors themselves stay listed.
  EXPECT_EQ(info.Processors.size(), 3u);
}

// Each row takes a healthy service and breaks one resource. There is no partial inventory: even
// when only the second of two modules is missing, the caller gets an error and a null pointer.
TEST(RedfishInventoryTest, AnyFailingResourceFailsTheWholeCall) {
  struct Case {
    std::string name;
    std::string failing_path;
    testing::ScriptedAnswer answer;
    std::string want_error;  // exact, or a prefix when ending in "*"
  };
  // HTTP failures name the status, the method and the path, so the message shows which resource
  // broke. A 204 counts as a failure although it is a success code in HTTP, because a reading
  // needs a body.
  const std::vector<Case> cases = {
      {"memory module 404", "/m/2", Answer(404, "", "{}"), "Request Error: 404 (GET /m/2)"},
      {"processor 500", "/p/1", Answer(500, "", "{}"), "Request Error: 500 (GET /p/1)"},
      {"processor collection 401", kProcs, Answer(401, "", "{}"),
       "the BMC refused user admin (HTTP 401) (GET /redfish/v1/Systems/1/Processors)"},
      {"memory collection garbage", kMem, Answer(200, "", "<html>"), "*"},
      {"memory module is an array", "/m/1", Answer(200, "", "[{}]"), "*"},
      {"memory module empty body", "/m/1", Answer(200, "", ""), "*"},
      {"system 204", kSys, Answer(204, "", ""), "Request Error: 204 (GET /redfish/v1/Systems/1)"},
      {"system is a number", kSys, Answer(200, "", "17"), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Tls());
    server.SetDefault("GET", kSys, Answer(200, "", Linked(R"({"PowerState": "On"})")));
    server.SetDefault("GET", kProcs, Answer(200, "", Members({"/p/1"})));
    server.SetDefault("GET", "/p/1", Answer(200, "", R"({"TotalCores": 4})"));
    server.SetDefault("GET", kMem, Answer(200, "", Members({"/m/1", "/m/2"})));
    server.SetDefault("GET", "/m/1", Answer(200, "", R"({"CapacityMiB": 1024})"));
    server.SetDefault("GET", "/m/2", Answer(200, "", R"({"CapacityMiB": 1024})"));
    // Has to come after the healthy answers, since it replaces the one set for the same path. Set
    // earlier, it would itself be replaced and the reading would succeed.
    server.SetDefault("GET", c.failing_path, c.answer);
    auto driver = MakeDriver(server.url());
    auto [info, err] = driver->CollectServerInfo();
    ASSERT_TRUE(err);
    EXPECT_EQ(info, nullptr);
    // A lone "*" asks only for some error, without pinning its wording. Any other text must equal
    // the whole message.
    if (c.want_error != "*") {
      EXPECT_EQ(err.message(), c.want_error);
    }
    auto [looped, looped_err] = CollectOnLoop(*driver);
    EXPECT_EQ(looped, nullptr);
    // Both ways of reading must report a failure in the same words, including in the rows where
    // the wording itself is not pinned.
    EXPECT_EQ(looped_err.message(), err.message());
  }
}

// The BMC's word is passed on as it stands, so "PoweringOn" is not folded into "On". A value that
// is missing, null or not a string reads as "Unknown" without an error, and member names are
// matched with their letter case.
TEST(RedfishInventoryTest, PowerStateWord) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"PowerState": "On"})", "On"},      {R"({"PowerState": "PoweringOn"})", "PoweringOn"},
      {R"({"PowerState": null})", "Unknown"}, {R"({"PowerState": 1})", "Unknown"},
      {R"({"powerstate": "On"})", "Unknown"}, {R"({})", "Unknown"},
  };
  // One server and one driver serve all rows and the 503 part after them. That part has to stay
  // last, because the driver then refuses further reads for a while.
  FakeHttpServer server(Tls());
  auto driver = MakeDriver(server.url());
  for (const auto& c : cases) {
    // One answer is queued for each of the three reads below: the blocking one, the one on the
    // event loop and the basic information. Adding a read to the loop needs one more answer here.
    server.Enqueue("GET", kSys, Answer(200, "", c.body));
    server.Enqueue("GET", kSys, Answer(200, "", c.body));
    server.Enqueue("GET", kSys, Answer(200, "", c.body));
    auto [state, err] = driver->CollectPowerState();
    EXPECT_FALSE(err) << c.body;
    EXPECT_EQ(state, c.want) << c.body;
    auto [looped, looped_err] = PowerOnLoop(*driver);
    EXPECT_FALSE(looped_err) << c.body;
    EXPECT_EQ(looped, c.want) << c.body;
    auto [basic, basic_err] = driver->CollectServerBasicInfo();
    ASSERT_FALSE(basic_err) << c.body;
    EXPECT_EQ(basic->PowerState, c.want) << c.body;
  }
  // A 503 and the two more tries it earns; then the busy BMC is left alone for a while.
  server.Enqueue("GET", kSys, Answer(503, "", "{}"));
  server.Enqueue("GET", kSys, Answer(503, "", "{}"));
  server.Enqueue("GET", kSys, Answer(503, "", "{}"));
  auto [state, err] = driver->CollectPowerState();
  EXPECT_EQ(err.message(), "Request Error: 503 (GET /redfish/v1/Systems/1)");
  // A failed read gives an empty state, not "Unknown"; that word is kept for a system that
  // answered without a usable PowerState.
  EXPECT_EQ(state, "");
  // The blocking call met the 503s, yet it is the event loop's read that is turned away, so both
  // ways share the driver's memory of a busy BMC.
  auto [looped, looped_err] = PowerOnLoop(*driver);
  EXPECT_NE(looped_err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
      << looped_err.message();
  EXPECT_EQ(looped, "");
}

TEST(RedfishMisbehavingBmcTest, SilenceIsBoundedByTheTimeout) {
  FakeHttpServer server(Tls());
  auto slow = Answer(200, "", R"({"PowerState": "On"})");
  // The answer itself is valid and merely late, so what fails the call is the time limit and not
  // the content.
  slow.delay = std::chrono::seconds(30);
  server.SetDefault("GET", kSys, slow);
  // Without the one-second limit the call would wait out the 30 s and succeed.
  auto driver = MakeDriver(server.url(), "1", 1);
  auto [state, err] = driver->CollectPowerState();
  ASSERT_TRUE(err);
  EXPECT_EQ(state, "");
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
}

TEST(RedfishMisbehavingBmcTest, HugeBodyIsRefused) {
  FakeHttpServer server(Tls());
  // The padding alone is as long as the body limit, so the text around it takes the whole just
  // past it. The body is valid JSON with a good PowerState, which leaves its size as the only
  // ground for refusal.
  std::string huge =
      R"({"PowerState": "On", "Pad": ")" + std::string(kRedfishMaxBodyBytes, 'x') + "\"}";
  server.SetDefault("GET", kSys, Answer(200, "", huge));
  auto driver = MakeDriver(server.url());
  auto [state, err] = driver->CollectPowerState();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("larger than"), std::string::npos) << err.message();
}

// Writes n members linked to /m/0, /m/1 and so on. Numbering starts at 0, unlike the hand-written
// links in the other tests, so the modules are served by the server's fallback.
std::string LinkedMembers(size_t n) {
  std::string out = R"({"Members": [)";
  for (size_t i = 0; i < n; ++i) {
    out += (i == 0 ? "" : ",") + std::string(R"({"@odata.id": "/m/)") + std::to_string(i) + "\"}";
  }
  return out + "]}";
}

// Writes n members without links, at three bytes or fewer each: n = 3 gives {"Members":
// [{},{},{}]}. A small body can thus hold a great many values.
std::string EmptyMembers(size_t n) {
  std::string out = R"({"Members": [)";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "{}" : ",{}";
  return out + "]}";
}

// A BMC that answers too much, in each of the ways that once made the agent hold it all: the
// driver follows at most kMaxCollectionMembers members, refuses answers that would decode to
// more than kRedfishJsonLimits allows, and stops an inventory once it passes
// kMaxInventoryBytes, asking for nothing more.
TEST(RedfishMisbehavingBmcTest, WhatOneBmcCanMakeTheDriverHold) {
  const std::string kModule =
      R"({"Id": "DIMM.Socket.A1", "SerialNumber": "36ASF4G72PZ-2G9E2", "Manufacturer": )"
      R"("Micron Technology", "MemoryDeviceType": "DDR4", "CapacityMiB": 32768, )"
      R"("OperatingSpeedMhz": 2933})";
  const std::string kOn = R"({"PowerState": "On"})";
  std::string nested_oem = R"({"PowerState": "On", "Oem": [)";
  // Each piece nests seven arrays, so 10,000 of them make 70,000 values, past the limit of 65,536,
  // in only about 150 KB of text. Six levels would make 60,000 and stay below it.
  for (int i = 0; i < 10000; ++i) nested_oem += std::string(i == 0 ? "" : ",") + "[[[[[[[]]]]]]]";
  nested_oem += "]}";
  // 307,200 characters, more than the 262,144 bytes an inventory may hold, so a single string
  // field is enough to pass the bound.
  const std::string big(300 * 1024, 'x');
  // The limits are written out as numbers in these two texts, so changing the driver's limits
  // means changing them here too.
  const std::string kTooLarge = "inventory larger than 262144 bytes";
  const std::string kTooManyValues = "JSON input holds more than 65536 values";

  struct Case {
    std::string name;
    std::string system;                 // the system resource
    std::string memory;                 // the memory collection
    std::string module;                 // every module
    std::string want_error;             // a prefix; empty: success
    size_t want_modules;                // on success
    size_t min_requests, max_requests;  // of one reading
  };
  // A success also reads the service root (no UpdateService there).
  const std::vector<Case> cases = {
      {"1,500 linked members: the first 1,024 are followed, and fit", kOn, LinkedMembers(1500),
       kModule, "", 1024, 4 + 1024, 4 + 1024},
      {"5,000 link-less members: 1,024 empty records, none asked for", kOn, EmptyMembers(5000),
       kModule, "", 1024, 4, 4},
      {"100,000 empty members: refused before decoding", kOn, EmptyMembers(100000), kModule,
       kTooManyValues, 0, 3, 3},
      {"nesting repeated in the system resource", nested_oem, LinkedMembers(1), kModule,
       kTooManyValues, 0, 1, 1},
      {"the system alone past the bound", R"({"SerialNumber": ")" + big + "\"}", LinkedMembers(1),
       kModule, kTooLarge, 0, 1, 1},
      {"one module past the bound", kOn, LinkedMembers(2),
       R"({"Id": "m", "SerialNumber": ")" + big + "\"}", kTooLarge, 0, 4, 4},
      {"large modules: the walk stops at the bound", kOn, LinkedMembers(1024),
       R"({"Id": "m", "SerialNumber": ")" + std::string(1000, 's') + "\"}", kTooLarge, 0, 200, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.SetDefault("GET", kSys, Answer(200, "", Linked(c.system)));
    server.SetDefault("GET", kProcs, Answer(200, "", R"({"Members": []})"));
    server.SetDefault("GET", kMem, Answer(200, "", c.memory));
    // Answers each path not set above: every /m/N, and also the service root, which therefore gets
    // a module's body.
    server.SetFallback(Answer(200, "", c.module));
    auto driver = MakeDriver(server.url());

    auto [info, err] = driver->CollectServerInfo();
    // Kept for the comparison with the second reading, before the log is cleared.
    const size_t requests = server.RequestCount();
    EXPECT_GE(requests, c.min_requests);
    EXPECT_LE(requests, c.max_requests);
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(info->Memory.size(), c.want_modules);
      EXPECT_LE(InventoryBytes(*info), kMaxInventoryBytes);
    } else {
      EXPECT_TRUE(err);
      // Moves on to the next row instead of ending the test, so one row without its error does not
      // hide the results of the others.
      if (!err) continue;
      EXPECT_EQ(info, nullptr);
      // Both kinds of refusal, too many values in one answer and too large an inventory, must
      // carry this flag, so callers need not look at the message to tell them from other failures.
      EXPECT_TRUE(err.oversized());
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(err.message().rfind(c.want_error, 0), 0u) << err.message();
    }

    // The scans' reading keeps the same bounds.
    server.ClearRequests();
    auto [looped, looped_err] = CollectOnLoop(*driver);
    EXPECT_EQ(server.RequestCount(), requests);
    EXPECT_EQ(looped_err.message(), err.message());
    EXPECT_EQ(looped_err.oversized(), err.oversized());
    // The pointer is null in the failing rows, so the inventories are compared only where there is
    // one.
    if (info) {
      ASSERT_NE(looped, nullptr);
      EXPECT_EQ(*looped, *info);
    }
  }
}

// Closing must not end the driver's life: a read after Close() works as before, and a second
// Close() succeeds too. Close() returns an error value, so false means that it went well.
TEST(RedfishMisbehavingBmcTest, CloseKeepsTheDriverUsable) {
  FakeHttpServer server(Tls());
  server.SetDefault("GET", kSys, Answer(200, "", R"({"PowerState": "On"})"));
  auto driver = MakeDriver(server.url());
  EXPECT_EQ(driver->CollectPowerState().value, "On");
  EXPECT_FALSE(driver->Close());
  EXPECT_EQ(driver->CollectPowerState().value, "On");
  EXPECT_FALSE(driver->Close());
}

}  // namespace
}  // namespace vardel::bmc
