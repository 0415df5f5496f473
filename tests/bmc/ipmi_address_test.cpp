/*
 * Checks the steps that turn a configured address into what the IPMI tool is given.
 * NormalizeIPMIAddress reduces URLs and host:port pairs to a bare IP where it can and otherwise
 * returns its input unchanged, so it has no error result. URLHostPort takes the host part out of a
 * URL and does report errors, and CanonicalIP gives one spelling per IP or nothing.
 */
#include "bmc/ipmi_address.h"

#include <gtest/gtest.h>

namespace vardel::bmc {
namespace {

TEST(IPMIAddressTest, Normalisation) {
  // An IPv4 URL is reduced with or without a port, but a bracketed IPv6 URL only with one. Port
  // 99999 is out of range and https is not numeric, so both inputs come back untouched.
  const std::pair<std::string, std::string> cases[] = {
      // host:port pairs and URLs with an IP host become the bare IP.
      {"192.0.2.10:623", "192.0.2.10"},
      {"https://192.0.2.10", "192.0.2.10"},
      {"https://192.0.2.10:443", "192.0.2.10"},
      {"https://192.0.2.10:443/redfish/v1?x=1#frag", "192.0.2.10"},
      {"https://user:pw@192.0.2.10:8443", "192.0.2.10"},
      {"HTTPS://192.0.2.10/", "192.0.2.10"},
      {"//192.0.2.10:623", "192.0.2.10"},
      {"[2001:db8::1]:623", "2001:db8::1"},
      {"https://[2001:DB8:0:0::1]:443", "2001:db8::1"},
      {"https://localhost:443", "127.0.0.1"},
      {"192.0.2.10:", "192.0.2.10"},
      // Bare hosts stay as given.
      {"192.0.2.10", "192.0.2.10"},
      {"bmc01.example.com", "bmc01.example.com"},
      {"::1", "::1"},
      {"", ""},
      // Forms that neither parse nor resolve stay as given, for the tool to reject.
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"bmc:623", "bmc:623"},
      {"192.0.2.10:99999", "192.0.2.10:99999"},
      {"https://192.0.2.10:abc", "https://192.0.2.10:abc"},
      {"https://127.0.0.1:https", "https://127.0.0.1:https"},
      {"https://bad host:623", "https://bad host:623"},
      {"https://192.0.2.10:443/%zz", "https://192.0.2.10:443/%zz"},
      {"192.0.2.10:623\n", "192.0.2.10:623\n"},
      {"1.2.3.4:5:6", "1.2.3.4:5:6"},
      {"192.0.2.1]:623", "192.0.2.1]:623"},
      {"[192.0.2.1]x:623", "[192.0.2.1]x:623"},
      {"[2001:db8::1]]:623", "[2001:db8::1]]:623"},
      {":623", ":623"},
      {"http://:623", "http://:623"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("'" + in + "'");
    EXPECT_EQ(NormalizeIPMIAddress(in), want);
  }
}

TEST(IPMIAddressTest, URLHostPort) {
  struct Case {
    std::string raw;
    std::string host;
    bool fails;
  };
  // No host is not a failure: a:b reads as scheme a with no host, and a/b:c is a path because the
  // slash comes before the colon. 1a:b fails, since a scheme cannot start with a digit.
  const Case cases[] = {
      {"https://h:1/p", "h:1", false},
      {"https://u@h", "h", false},
      {"mailto:x@y", "", false},
      {"/just/a/path", "", false},
      {"a/b:c", "", false},
      {"a:b/c", "", false},
      {"a:b", "", false},
      {"1a:b", "", true},
      {":x", "", true},
      {"https://h:1x", "", true},
      {"https://[::1", "", true},
      {"https://u{@h", "", true},
      {"https://h\x01", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> r = URLHostPort(c.raw);
    EXPECT_EQ(static_cast<bool>(r.err), c.fails) << r.err.message();
    // The value is compared only on success; after an error it carries no promise.
    if (!c.fails) {
      EXPECT_EQ(r.value, c.host);
    }
  }
}

TEST(IPMIAddressTest, CanonicalIP) {
  EXPECT_EQ(CanonicalIP("192.0.2.1"), "192.0.2.1");
  // Two zero runs of equal length: the first becomes :: and the second stays written out.
  EXPECT_EQ(CanonicalIP("2001:0DB8:0000:0000:0001:0000:0000:0001"), "2001:db8::1:0:0:1");
  // An IPv4-mapped IPv6 address comes back as plain IPv4.
  EXPECT_EQ(CanonicalIP("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(CanonicalIP("0:0:0:0:0:0:0:0"), "::");
  // A single zero group is not shortened to ::.
  EXPECT_EQ(CanonicalIP("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1");
  // Leading zeros in IPv4 parts are refused, not read as octal or dropped.
  EXPECT_EQ(CanonicalIP("01.2.3.4"), std::nullopt);
  EXPECT_EQ(CanonicalIP("[::1]"), std::nullopt);
  EXPECT_EQ(CanonicalIP("host"), std::nullopt);
}

}  // namespace
}  // namespace vardel::bmc
