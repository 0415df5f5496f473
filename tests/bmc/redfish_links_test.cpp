// Links of a Redfish service resolved against the BMC's origin, and what a service that links
// too much, in circles or elsewhere makes of a reading or an order.

#include "bmc/redfish_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redfish_test_util.h"

namespace vardel::bmc {
namespace {

using redfish_test::Answer;
using redfish_test::MakeDriver;
using redfish_test::Orderable;
using testing::FakeHttpServer;

// A link is reduced to a request path only if it stays on the BMC's own scheme, host and port.
// Relative links start from /redfish/v1/, the fragment is dropped and the query kept. A user name
// in the link, a space or control character, an empty link, or one longer than kMaxLinkBytes is
// refused.
TEST(RedfishLinksTest, EveryFormResolvedOnTheBmcAndNoWhereElse) {
  struct Case {
    std::string link;
    std::string want;  // the request path; "" for a refusal
  };
  // Dot segments are worked out before the request: in /Systems/1/../2/./Memory the ".." removes
  // the 1 and the "." vanishes, leaving /Systems/2/Memory. Port 443 written out equals https
  // without a port, and the scheme's letter case does not matter. A host that merely begins with
  // the BMC's address is another host.
  const std::vector<Case> cases = {
      {"/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"/redfish/v1/Systems/1/", "/redfish/v1/Systems/1/"},
      {"Systems/1", "/redfish/v1/Systems/1"},
      {"https://10.0.0.5/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"https://10.0.0.5:443/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"HTTPS://10.0.0.5/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"//10.0.0.5/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"/redfish/v1/Systems/1#/Boot", "/redfish/v1/Systems/1"},
      {"/redfish/v1/Systems/1/../2/./Memory", "/redfish/v1/Systems/2/Memory"},
      {"/redfish/v1/Systems/1/Memory?$skip=2", "/redfish/v1/Systems/1/Memory?$skip=2"},
      {"https://10.0.0.6/redfish/v1/Systems/1", ""},
      {"http://10.0.0.5/redfish/v1/Systems/1", ""},
      {"https://10.0.0.5:8443/redfish/v1/Systems/1", ""},
      {"//evil.example/redfish/v1/Systems/1", ""},
      {"https://admin@10.0.0.5/redfish/v1/Systems/1", ""},
      {"https://10.0.0.5.evil.example/redfish/v1", ""},
      {"/redfish/v1/Systems/1 2", ""},
      {"/redfish/v1/Systems/\n1", ""},
      {"", ""},
      {"/" + std::string(kMaxLinkBytes, 'a'), ""},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the last link is longer than kMaxLinkBytes and would flood the
    // output of a failure.
    SCOPED_TRACE(c.link.substr(0, 80));
    auto [path, err] = ResolveLink("https://10.0.0.5", c.link);
    // An empty string can stand for a refusal because each path that is accepted starts with a
    // slash.
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.kind(), ErrorKind::kUnsupported);
      EXPECT_NE(err.message().find("not followed"), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(path, c.want);
    }
  }
  // The port written or not, and IPv6 literals.
  EXPECT_EQ(ResolveLink("https://[::1]:8443", "https://[::1]:8443/x").value, "/x");
  // Without a port, https means 443, which is not the BMC's 8443, so the same address is still
  // another origin.
  EXPECT_TRUE(ResolveLink("https://[::1]:8443", "https://[::1]/x").err);
  // Port 80 is the default for http, so writing it out changes nothing.
  EXPECT_EQ(ResolveLink("http://h", "http://h:80/x").value, "/x");
}

constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kMem = "/redfish/v1/Systems/1/Memory";

// Has no Processors link, so an inventory reads the system and then goes straight to memory. The
// request limits in BadLinksGetAClearFailure count on that.
std::string SystemWithMemory() {
  return Json{{"PowerState", "On"}, {"Memory", {{"@odata.id", kMem}}}}.dump();
}

// A service that links in circles, without end, elsewhere or too much: the reading or the
// order fails clearly, after a bounded number of requests, none of them elsewhere.
TEST(RedfishLinksTest, BadLinksGetAClearFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeHttpServer&)> serve;
    std::function<Error(RedfishManager&)> act;
    std::string want_error;
    // An upper bound on what the server may be asked, the system's own read included.
    size_t max_requests;
  };
  auto inventory = [](RedfishManager& d) { return d.CollectServerInfo().err; };
  const std::vector<Case> cases = {
      {"a nextLink loop",
       [](FakeHttpServer& s) {
         s.SetDefault("GET", kSys, Answer(200, "", SystemWithMemory()));
         s.SetDefault(
             "GET", kMem,
             Answer(200, "",
                    Json{{"Members", Json::array()}, {"Members@odata.nextLink", "/redfish/v1/p2"}}
                        .dump()));
         // The second page points back to the first. The limit of three requests covers the system
         // and each page once, so the loop must be noticed before the first page is asked for
         // again.
         s.SetDefault(
             "GET", "/redfish/v1/p2",
             Answer(200, "",
                    Json{{"Members", Json::array()}, {"Members@odata.nextLink", kMem}}.dump()));
       },
       inventory, "links back to its page", 3},
      {"pages without end",
       [](FakeHttpServer& s) {
         s.SetDefault("GET", kSys, Answer(200, "", SystemWithMemory()));
         // A page beyond those set up below would get an empty object without a nextLink, which
         // ends the chain.
         s.SetFallback(Answer(200, "", "{}"));
         // Sets up pages 0 to 80 in effect, more than the 64 the driver follows, so the chain
         // cannot run out before the limit is met.
         for (int i = 0; i <= 10000; i += 1) {
           if (i > 80) break;  // the driver stops long before
           // Page 0 is the memory collection itself, and page i links to page i + 1. One system
           // read and 64 pages make the 65 requests allowed.
           const std::string here =
               i == 0 ? std::string(kMem) : "/redfish/v1/p" + std::to_string(i);
           s.SetDefault(
               "GET", here,
               Answer(200, "",
                      Json{{"Members", Json::array()},
                           {"Members@odata.nextLink", "/redfish/v1/p" + std::to_string(i + 1)}}
                          .dump()));
         }
       },
       inventory, "has more than 64 pages", 1 + 64},
      {"a member on another host",
       [](FakeHttpServer& s) {
         s.SetDefault("GET", kSys, Answer(200, "", SystemWithMemory()));
         // The extra pair of braces makes Members an array holding one object; with one pair fewer
         // it would be the object itself. Two requests are allowed, the system and this
         // collection, since the member must not be fetched.
         s.SetDefault(
             "GET", kMem,
             Answer(200, "",
                    Json{{"Members", {{{"@odata.id", "https://198.51.100.9/redfish/v1/m/1"}}}}}
                        .dump()));
       },
       inventory, "another host, scheme or port, not followed", 2},
      {"a reset action on another host",
       [](FakeHttpServer& s) {
         // Starts from a system that can take orders and moves only the reset target, so the
         // foreign host is the one thing wrong with it.
         Json system = Json::parse(Orderable());
         system["Actions"]["#ComputerSystem.Reset"]["target"] =
             "https://198.51.100.9/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
         s.SetDefault("GET", kSys, Answer(200, "", system.dump()));
       },
       [](RedfishManager& d) { return d.PowerOn(); }, "not followed", 1},
      {"a million allowed reset types",
       [](FakeHttpServer& s) {
         // The list repeats "On" a million times, a type that would suit the order. The refusal
         // therefore comes from the number of values and not from a missing type.
         std::string list = "[";
         for (int i = 0; i < 1000000; ++i) list += i == 0 ? "\"On\"" : ",\"On\"";
         list += "]";
         const std::string system = R"({"Actions": {"#ComputerSystem.Reset": {"target": "/r", )"
                                    R"("ResetType@Redfish.AllowableValues": )" +
                                    list + "}}}";
         s.SetDefault("GET", kSys, Answer(200, "", system));
       },
       [](RedfishManager& d) { return d.PowerOn(); }, "more than 65536 values", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    c.serve(server);
    auto driver = MakeDriver(server.url());
    Error err = c.act(*driver);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find(c.want_error), std::string::npos) << err.message();
    EXPECT_LE(server.RequestCount(), c.max_requests);
    // An order is sent with another method than GET, so this shows that no order reached the BMC
    // before the failure.
    for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "GET") << r.path;
  }
}

// A SystemType far past any of the standard's words fails the choice of the system (read as
// "not virtual" it would pass a virtual system for the physical one).
TEST(RedfishLinksTest, AnOversizedSystemTypeFailsTheReading) {
  FakeHttpServer server;
  // This driver has to find its system itself, through the service root, the Systems collection
  // and then the members.
  server.SetDefault("GET", "/redfish/v1",
                    Answer(200, "", R"({"Systems": {"@odata.id": "/redfish/v1/Systems"}})"));
  server.SetDefault("GET", "/redfish/v1/Systems", Answer(200, "", R"({"Members": [
      {"@odata.id": "/redfish/v1/Systems/vm"}, {"@odata.id": "/redfish/v1/Systems/1"}]})"));
  // 1 << 20 is 1,048,576 characters, the byte count that the error must name below.
  server.SetDefault(
      "GET", "/redfish/v1/Systems/vm",
      Answer(200, "", Json{{"Id", "vm"}, {"SystemType", std::string(1 << 20, 'V')}}.dump()));
  server.SetDefault("GET", kSys, Answer(200, "", SystemWithMemory()));
  RedfishManager driver(
      NewRedfishClient(server.url(), redfish_test::kUser, redfish_test::kPassword, 5), "default",
      std::optional<ServiceSystem>());
  auto [info, err] = driver.CollectServerInfo();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kDecode);
  EXPECT_NE(err.message().find("the system /redfish/v1/Systems/vm of " + server.url() +
                               " has a SystemType of 1048576 bytes"),
            std::string::npos)
      << err.message().substr(0, 300);
  // The second member is never read, although it is an ordinary system: the choice fails at the
  // first one instead of skipping it. The three requests allowed are the root, the collection and
  // that first member.
  EXPECT_EQ(server.Requests("GET", kSys).size(), 0u);
  EXPECT_LE(server.RequestCount(), 3u);
}

// An expanded answer past the size bound (or one whose members come without bodies) is read
// again member by member, and the inventory is whole.
TEST(RedfishLinksTest, OversizedExpandFallsBackToMembers) {
  FakeHttpServer server;
  // The root announces that collections can be expanded, which is what leads the driver to ask for
  // the memory collection with $expand.
  server.SetDefault("GET", "/redfish/v1", Answer(200, "", R"({
      "Systems": {"@odata.id": "/redfish/v1/Systems"},
      "ProtocolFeaturesSupported": {"ExpandQuery": {"ExpandAll": true, "Levels": true}}})"));
  server.SetDefault("GET", "/redfish/v1/Systems",
                    Answer(200, "", R"({"Members": [{"@odata.id": "/redfish/v1/Systems/1"}]})"));
  server.SetDefault("GET", kSys, Answer(200, "", SystemWithMemory()));
  // The padding is 20 << 20, or 20,971,520, characters inside otherwise valid JSON, so only its
  // size stands against the expanded answer.
  const std::string huge =
      R"({"Members": [{"@odata.id": "/m/1", "Pad": ")" + std::string(20 << 20, 'x') + "\"}]}";
  // The same path answers by its query: the huge body for an expanded read, a plain link for any
  // other. The responder holds a reference to the string, which must outlive the requests.
  server.SetResponder("GET", kMem, [&huge](const testing::RecordedRequest& r) {
    if (r.query.find("expand") != std::string::npos) return Answer(200, "", huge);
    return Answer(200, "", R"({"Members": [{"@odata.id": "/m/1"}]})");
  });
  server.SetDefault("GET", "/m/1", Answer(200, "", R"({"Id": "m1", "CapacityMiB": 4096})"));
  auto driver = NewRedfishManager(NewRedfishClient(server.url(), "u", "p", 10), "default");
  auto [info, err] = driver->CollectServerInfo();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(info->Memory.size(), 1u);
  // The one module, read through its own link, has 4096 MiB: 4096 / 1024 = 4.
  EXPECT_EQ(info->MemorySizeGiB, 4);
  std::vector<std::string> memory_reads;
  for (const auto& r : server.Requests("GET", kMem)) memory_reads.push_back(r.query);
  // Exactly two reads, in this order: the expanded one and, after its refusal, one without a
  // query. The expanded read must not be tried again.
  EXPECT_EQ(memory_reads, (std::vector<std::string>{"$expand=.($levels=1)", ""}));
}

}  // namespace
}  // namespace vardel::bmc
