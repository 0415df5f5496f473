// One key per peer, whatever its spelling: the numeric forms the resolver accepts, mapped
// and bracketed IPv6, letter case, default ports; and the bounded lookup of a name.

#include "net/peer_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace vardel::net {
namespace {

using namespace std::chrono_literals;

TEST(CanonicalPeerTest, SpellingsOfOnePeer) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://127.1:8443", "https://127.0.0.1:8443"},
      {"https://127.0.1:8443/redfish/v1", "https://127.0.0.1:8443"},
      {"https://2130706433:8443", "https://127.0.0.1:8443"},
      {"https://0x7f000001:8443", "https://127.0.0.1:8443"},
      {"https://0x7f.1:8443", "https://127.0.0.1:8443"},
      {"https://0177.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://[::ffff:127.0.0.1]:8443", "https://127.0.0.1:8443"},
      {"https://[::FFFF:7f00:1]:8443", "https://127.0.0.1:8443"},
      {"HTTPS://user:pw@127.0.0.1:08443?x#y", "https://127.0.0.1:8443"},
      {" https://127.0.0.1:8443 ", "https://127.0.0.1:8443"},
      // IPv6 in its canonical text.
      {"https://[0:0:0:0:0:0:0:1]:8443", "https://[::1]:8443"},
      {"https://[2001:DB8:0:0::5]", "https://[2001:db8::5]:443"},
      {"https://[fe80::1%25ETH0]:443", "https://[fe80::1%eth0]:443"},
      // The default port filled in.
      {"https://10.0.0.9", "https://10.0.0.9:443"},
      {"https://10.0.0.9:443/", "https://10.0.0.9:443"},
      {"http://10.0.0.9", "http://10.0.0.9:80"},
      // Names stay names, in lower case and without the root's dot.
      {"https://BMC-7.Example.:443", "https://bmc-7.example:443"},
      // Not numeric: inet_aton's trailing text, an octal digit 8, a fifth part.
      {"https://127.0.0.1 x:443", "https://127.0.0.1 x:443"},
      {"https://08.0.0.1", "https://08.0.0.1:443"},
      {"https://1.2.3.4.5", "https://1.2.3.4.5:443"},
      // No port a connection could use: kept as written, so it matches only itself.
      {"https://10.0.0.9:99999", "https://10.0.0.9:99999:443"},
      // Without a scheme: a bare IPv6 address has no port.
      {"10.0.0.9:623", "10.0.0.9:623"},
      {"fe80::443", "[fe80::443]"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(CanonicalPeer(url), key) << url;
}

TEST(CanonicalPeerTest, OtherPortsAndAddressesStayApart) {
  EXPECT_NE(CanonicalPeer("https://127.0.0.1:8443"), CanonicalPeer("https://127.0.0.1:8444"));
  EXPECT_NE(CanonicalPeer("https://127.0.0.1:8443"), CanonicalPeer("https://127.0.0.2:8443"));
  EXPECT_NE(CanonicalPeer("https://127.0.0.1:8443"), CanonicalPeer("http://127.0.0.1:8443"));
  EXPECT_NE(CanonicalPeer("https://[::1]:8443"), CanonicalPeer("https://127.0.0.1:8443"));
}

TEST(CanonicalUrlTest, NumericHostsRespeltTheRestKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://127.1:8443/redfish/v1?$expand=.", "https://127.0.0.1:8443/redfish/v1?$expand=."},
      {"https://[::ffff:127.0.0.1]/x", "https://127.0.0.1:443/x"},
      {"http://2130706433", "http://127.0.0.1:80"},
      {"https://bmc-7.Example:8443/x", "https://bmc-7.Example:8443/x"},
      {"https://user@127.1/x", "https://user@127.1/x"},
      {"127.1:623", "127.1:623"},
  };
  for (const auto& [url, canonical] : cases) EXPECT_EQ(CanonicalUrl(url), canonical) << url;
}

TEST(ResolvePeerHostTest, NumericHostsNamesAndFailures) {
  EXPECT_EQ(ResolvePeerHost("127.1", 0ms).value, "127.0.0.1");
  EXPECT_EQ(ResolvePeerHost("::ffff:127.0.0.1", 0ms).value, "127.0.0.1");
  // "localhost" has 127.0.0.1 (and often ::1): the IPv4 address is its key.
  auto [local, err] = ResolvePeerHost("LocalHost", 10s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(local, "127.0.0.1");
  // A reserved name that never resolves is an error, not a guess.
  EXPECT_TRUE(ResolvePeerHost("no-such-host.invalid", 10s).err);
}

// A burst of orders naming one BMC gets one answer for all, from one lookup: none is left
// with the name as its key for want of a lookup slot (it would reach the BMC beside the
// others). Different names still have a ceiling, and a failed lookup is asked again.
TEST(PeerLookupsTest, ABurstForOneNameSharesItsLookup) {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  PeerLookups lookups(
      [&](const std::string& name) {
        ++calls;
        std::this_thread::sleep_for(200ms);  // a slow resolver: the burst overlaps it
        if (fail || name != "bmc.example") return Result<std::string>{"", Error("no address")};
        return Result<std::string>{"10.0.0.7", Error()};
      },
      /*max_at_once=*/2);
  constexpr int kBurst = 40;
  std::vector<std::thread> threads;
  std::vector<Result<std::string>> answers(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = lookups.Resolve(i % 2 == 0 ? "bmc.example" : "BMC.example.", 10s); });
  }
  for (auto& t : threads) t.join();
  for (const auto& [ip, err] : answers) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ip, "10.0.0.7");
  }
  EXPECT_EQ(calls.load(), 1);
  // Kept: asked again, the name costs no lookup.
  EXPECT_EQ(lookups.Resolve("bmc.example", 10s).value, "10.0.0.7");
  EXPECT_EQ(calls.load(), 1);

  // Two other names take both slots; a third different name is refused meanwhile.
  std::thread a([&] { EXPECT_TRUE(lookups.Resolve("a.example", 10s).err); });
  std::thread b([&] { EXPECT_TRUE(lookups.Resolve("b.example", 10s).err); });
  if (vardel::testing::PollUntil([&] { return calls.load() == 3; })) {
    auto [none, busy] = lookups.Resolve("c.example", 10s);
    EXPECT_NE(busy.message().find("too many lookups at once"), std::string::npos) << busy.message();
  } else {
    ADD_FAILURE() << "the two lookups did not both start: " << calls.load();
  }
  a.join();
  b.join();
  // A failure is not kept.
  const int before = calls.load();
  EXPECT_TRUE(lookups.Resolve("a.example", 10s).err);
  EXPECT_EQ(calls.load(), before + 1);
}

TEST(ResolvedPeerTest, NamesKeyedByTheirAddress) {
  PeerResolver resolver = [](const std::string& name, std::chrono::milliseconds) {
    if (name == "bmc-7.example") return Result<std::string>{"10.0.0.7", Error()};
    if (name == "bmc-8.example") return Result<std::string>{"::ffff:10.0.0.8", Error()};
    return Result<std::string>{"", Error("no address")};
  };
  EXPECT_EQ(ResolvedPeer("https://BMC-7.example:8443/redfish", 1s, resolver),
            "https://10.0.0.7:8443");
  EXPECT_EQ(ResolvedPeer("https://bmc-8.example", 1s, resolver), "https://10.0.0.8:443");
  EXPECT_EQ(ResolvedPeer("https://127.1", 1s, resolver), "https://127.0.0.1:443");
  EXPECT_EQ(ResolvedPeer("https://gone.example", 1s, resolver), "https://gone.example:443");
}

}  // namespace
}  // namespace vardel::net
