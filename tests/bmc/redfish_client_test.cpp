// Request decoration, paths, typed reads and response decoding of the Redfish client: the
// parts that need no BMC.

#include "bmc/redfish_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bmc/redfish_ciphers.h"
#include "bmc/redfish_path.h"

namespace vardel::bmc {
namespace {

// Compares exact strings, headers, options and decoded values with fixed expectations, many of
// them as table rows whose loop prints the input of a failing row. RedfishClient objects are built
// from fixed addresses and asked what they would send, while DecodeResponse is fed HttpResponse
// values filled in by hand. Path generators return paths below the service root, and
// getRedfishPath adds the /redfish/v1 prefix. The two cipher tests hold one list, kBmcSuites,
// against the client's own suite table and against what OpenSSL offers when given the matching
// strings.
TEST(RedfishClientTest, AddressKeepsSchemeAndLosesOneTrailingSlash) {
  struct Case {
    std::string address;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"https://192.0.2.10/", "https://192.0.2.10"},
      {"https://192.0.2.10", "https://192.0.2.10"},
      {"https://192.0.2.10//", "https://192.0.2.10/"},
      {"192.0.2.10", "192.0.2.10"},
  };
  for (const auto& c : cases) {
    RedfishClient client(c.address, "u", "p", 5);
    EXPECT_EQ(client.Address, c.stored) << c.address;
  }
}

TEST(RedfishClientTest, UrlsAndRedfishPaths) {
  RedfishClient client("https://192.0.2.10/", "u", "p", 5);
  EXPECT_EQ(client.getURL("/redfish/v1/Systems"), "https://192.0.2.10/redfish/v1/Systems");
  // The join puts exactly one slash between address and path, whether or not the path brings its
  // own. An empty path still gets that slash.
  EXPECT_EQ(client.getURL("redfish/v1"), "https://192.0.2.10/redfish/v1");
  EXPECT_EQ(client.getURL(""), "https://192.0.2.10/");
  EXPECT_EQ(client.getRedfishPath("/Systems/1"), "/redfish/v1/Systems/1");
  EXPECT_EQ(client.getRedfishPath("Systems/1"), "/redfish/v1/Systems/1");
  EXPECT_EQ(client.getRedfishPath(""), "/redfish/v1/");
}

TEST(RedfishClientTest, HostHeaderDropsThePort) {
  struct Case {
    std::string address;
    std::string host;  // "" leaves the Host header to the HTTP client
  };
  // A host is found only behind a scheme. Port, user info and IPv6 brackets are all stripped, but
  // a bracketed address without a port yields "" because splitting host from port fails there.
  const std::vector<Case> cases = {
      {"https://192.0.2.10:8443", "192.0.2.10"},
      {"https://192.0.2.10", "192.0.2.10"},
      {"https://bmc.example:443/", "bmc.example"},
      {"https://[2001:db8::1]:8443", "2001:db8::1"},
      {"https://[2001:db8::1]", ""},  // cannot split host and port
      {"https://a:b:c", ""},          // too many colons
      {"https://admin@192.0.2.10:8443", "192.0.2.10"},
      {"192.0.2.10", ""},  // no scheme: no host part
  };
  for (const auto& c : cases) {
    RedfishClient client(c.address, "u", "p", 5);
    EXPECT_EQ(client.getHost(), c.host) << c.address;
  }
}

TEST(RedfishClientTest, FixedHeadersInOrder) {
  RedfishClient client("https://192.0.2.10:8443", "admin", "pa:ss", 5);
  // The whole list is compared, so a header that is added, dropped or moved fails the test. The
  // password holds a colon on purpose: Basic credentials split at the first colon, so "pa:ss" must
  // go in unescaped.
  const HeaderList want = {
      {"User-Agent", "vardel-client"},
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"Authorization", "Basic YWRtaW46cGE6c3M="},  // admin:pa:ss
      {"Host", "192.0.2.10"},
  };
  EXPECT_EQ(client.generateHeader(), want);

  // With no scheme getHost gives "", and the Host header is then left out rather than sent empty.
  // Empty credentials still produce an Authorization header, which encodes the lone colon.
  RedfishClient no_host("192.0.2.10", "", "", 5);
  const HeaderList want_no_host = {
      {"User-Agent", "vardel-client"},
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"Authorization", "Basic Og=="},  // ":"
  };
  EXPECT_EQ(no_host.generateHeader(), want_no_host);
}

TEST(RedfishClientTest, ClientCarriesTimeoutAndBmcTlsSettings) {
  RedfishClient client("https://192.0.2.10", "u", "p", 7);
  const net::HttpClientOptions& options = client.getClient().options();
  // The constructor takes its timeout in seconds and the HTTP options hold milliseconds, so 7
  // becomes 7000.
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(7000));
  EXPECT_FALSE(options.verify_peer);
  EXPECT_EQ(options.cipher_list, BmcCipherList());
  EXPECT_EQ(options.tls13_ciphers, BmcTls13Ciphers());
  EXPECT_TRUE(options.keep_alive);
}

TEST(RedfishPathTest, GeneratedPaths) {
  GeneralPathGenerator gen("1");
  EXPECT_EQ(gen.GetSelfID(), "1");
  // An empty sub-path names the resource itself, with no trailing slash, and a leading slash in
  // the argument is not doubled.
  EXPECT_EQ(gen.Systems(""), "/Systems/1");
  EXPECT_EQ(gen.Systems("Processors"), "/Systems/1/Processors");
  EXPECT_EQ(gen.Systems("/Memory"), "/Systems/1/Memory");
  EXPECT_EQ(gen.Systems("Actions/ComputerSystem.Reset"), "/Systems/1/Actions/ComputerSystem.Reset");
  EXPECT_EQ(gen.Managers("VncService"), "/Managers/1/VncService");
  EXPECT_EQ(gen.Managers(""), "/Managers/1");
  EXPECT_EQ(gen.Chassis("Power"), "/Chassis/1/Power");

  // The id goes into the path as it stands, dots included.
  GeneralPathGenerator dell("System.Embedded.1");
  EXPECT_EQ(dell.Systems("SD"), "/Systems/System.Embedded.1/SD");
}

TEST(RedfishPathTest, NettrixNeedsNoRequest) {
  // Port 1 on loopback refuses; a request would fail and give "1", not "Self".
  for (const char* word : {"nettrix", "Nettrix", "NETTRIX"}) {
    RedfishClient client("https://127.0.0.1:1", "u", "p", 2);
    // The three spellings check that the vendor word is matched without regard to case.
    auto gen = NewPathGenerator(client, word);
    EXPECT_EQ(gen->GetSelfID(), "Self") << word;
  }
}

TEST(RedfishMapGetTest, TypedReads) {
  const Json object = Json::parse(R"({
    "Text": "abc", "Empty": "", "Number": 12, "Float": 7.9, "Negative": -7.9,
    "Null": null, "Bool": true, "Array": [1], "Object": {"a": 1},
    "Huge": 1e300, "HugeNegative": -1e300, "Big": 9007199254740993,
    "NumericText": "42"
  })");
  // Each key is read both as text and as a number, so a row also fixes what the wrong reader
  // returns: "" or 0. A caller therefore cannot tell a missing member from one of another type, or
  // from a real 0.
  struct Case {
    const char* key;
    std::string text;
    int64_t number;
  };
  // Fractions are cut toward zero, so -7.9 gives -7, and values outside int64_t stop at its
  // limits. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back one lower.
  // Text made of digits is not converted.
  const std::vector<Case> cases = {
      {"Text", "abc", 0},
      {"Empty", "", 0},
      {"Number", "", 12},
      {"Float", "", 7},
      {"Negative", "", -7},
      {"Null", "", 0},
      {"Bool", "", 0},
      {"Array", "", 0},
      {"Object", "", 0},
      {"Missing", "", 0},
      {"text", "", 0},  // member names are exact
      {"Huge", "", std::numeric_limits<int64_t>::max()},
      {"HugeNegative", "", std::numeric_limits<int64_t>::min()},
      {"Big", "", 9007199254740992},  // read through a double
      {"NumericText", "42", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapGetGeneric(object, c.key), c.text) << c.key;
    EXPECT_EQ(MapGetInt(object, c.key), c.number) << c.key;
  }
  // A value that is not an object, here an array and a null, reads like an object without the
  // member instead of throwing.
  EXPECT_EQ(MapGetGeneric(Json::array(), "Text"), "");
  EXPECT_EQ(MapGetInt(Json(), "Number"), 0);
}

TEST(RedfishDecodeTest, StatusAndBodyRules) {
  // This body has a general message and a more specific one in its extended info. The 401 row
  // expects the specific one, so the extended info has to win.
  const std::string extended =
      R"({"error":{"code":"Base.1.8.GeneralError","message":"A general error has occurred.",)"
      R"("@Message.ExtendedInfo":[{"MessageId":"Base.1.8.NoValidSession",)"
      R"("Message":"Invalid username or password"}]}})";
  // In the raw string \n is a JSON escape, which parsing turns into a real line break. The error
  // text must show it as \x0a, or words from the BMC could begin a line of their own in a log.
  const std::string forged = R"({"error":{"message":"bad\nE0101 forged line"}})";
  const std::string long_message = R"({"error":{"message":")" + std::string(1000, 'm') + R"("}})";
  struct Case {
    int status;
    std::string body;
    bool ok;
    // Decode failures leave this empty, so their wording is free and only their kind is checked.
    std::string error;  // exact text when not empty
    // Compared only when decoding fails; the kOther of the good rows is a filler.
    ErrorKind kind;
    // The user the request was sent as. When it is empty the refusal speaks of "the credentials"
    // instead of naming a user.
    std::string sent_as = "admin";
  };
  // Of the statuses listed only 200 counts as success, and even then the body must be a JSON
  // object. 201 and 204 fail as kHttpStatus, 401 and 403 become kAuth, and a 200 with an array,
  // number, null or broken text is kDecode.
  const std::vector<Case> cases = {
      {200, R"({"a": 1})", true, "", ErrorKind::kOther},
      {200, "{}", true, "", ErrorKind::kOther},
      {204, "", false, "Request Error: 204", ErrorKind::kHttpStatus},
      {201, "{}", false, "Request Error: 201", ErrorKind::kHttpStatus},
      {404, R"({"error": {}})", false, "Request Error: 404", ErrorKind::kHttpStatus},
      {500, "", false, "Request Error: 500", ErrorKind::kHttpStatus},
      // A refusal names the user and carries the BMC's own words, bounded and escaped.
      {401, extended, false, "the BMC refused user admin: Invalid username or password",
       ErrorKind::kAuth},
      {403, R"({"error":{"message":"Insufficient privilege"}})", false,
       "the BMC refused user operator: Insufficient privilege", ErrorKind::kAuth, "operator"},
      {401, "", false, "the BMC refused user admin (HTTP 401)", ErrorKind::kAuth},
      {401, "<html>Unauthorized</html>", false, "the BMC refused user admin (HTTP 401)",
       ErrorKind::kAuth},
      {401, R"({"error":{}})", false, "the BMC refused the credentials (HTTP 401)",
       ErrorKind::kAuth, ""},
      {401, forged, false, "the BMC refused user admin: bad\\x0aE0101 forged line",
       ErrorKind::kAuth},
      {401, long_message, false, "the BMC refused user admin: " + std::string(256, 'm') + "...",
       ErrorKind::kAuth},
      {200, "[1, 2]", false, "", ErrorKind::kDecode},
      {200, "42", false, "", ErrorKind::kDecode},
      {200, "null", false, "", ErrorKind::kDecode},
      {200, "", false, "", ErrorKind::kDecode},
      {200, "<html>garbage", false, "", ErrorKind::kDecode},
      {200, R"({"a": )", false, "", ErrorKind::kDecode},
  };
  for (const auto& c : cases) {
    net::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    response.sent_as = c.sent_as;
    auto [object, err] = DecodeResponse(response);
    EXPECT_EQ(!err, c.ok) << c.status << " " << c.body << " " << err.message();
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
    if (err) {
      EXPECT_EQ(err.kind(), c.kind) << c.status << " " << c.body.substr(0, 60);
    }
    if (c.ok) {
      EXPECT_TRUE(object.is_object());
    } else {
      // A failure still returns an empty object, not a null value, so reading members from it
      // finds nothing.
      EXPECT_TRUE(object.is_object() && object.empty()) << c.body;
    }
  }
}

// The suites a BMC may be offered, as IANA numbers in the order they are offered.
const std::vector<uint16_t> kBmcSuites = {0x0005, 0x000A, 0x002F, 0x0035, 0x003C, 0x009C, 0x009D,
                                          0xC007, 0xC009, 0xC00A, 0xC011, 0xC012, 0xC013, 0xC014,
                                          0xC023, 0xC027, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xCCA8,
                                          0xCCA9, 0x1301, 0x1302, 0x1303};

TEST(RedfishCipherTest, TwentyFiveSuitesInOrder) {
  const auto& suites = BuildCipherSuites();
  // The sizes must match before the loop, which uses positions of kBmcSuites to index the other
  // list.
  ASSERT_EQ(suites.size(), kBmcSuites.size());
  for (size_t i = 0; i < kBmcSuites.size(); ++i) EXPECT_EQ(suites[i].code, kBmcSuites[i]) << i;
}

// What OpenSSL makes of the cipher strings: the suites a client set up with them really
// offers, in order. Only RC4 and 3DES suites may be missing (OpenSSL 3 builds drop them);
// TLS 1.3 suites come first, as OpenSSL always sends them.
TEST(RedfishCipherTest, OpenSSLOffersTheListInOrder) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // OpenSSL accepts this string as long as it can use some of the names and skips those it does
  // not know. A return of 1 is therefore not enough, and the offered suites are compared below.
  // TLS 1.3 suites are set by a separate call.
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, BmcCipherList().c_str()), 1) << BmcCipherList();
  ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, BmcTls13Ciphers().c_str()), 1) << BmcTls13Ciphers();
  // A name this OpenSSL does not know would leave the BMC connections on its defaults.
  EXPECT_EQ(SSL_CTX_set1_sigalgs_list(ctx, BmcSignatureAlgorithms()), 1)
      << BmcSignatureAlgorithms();
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  std::vector<uint16_t> offered;
  // This stack belongs to ssl, so the codes are copied out before SSL_free.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    offered.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  const std::vector<uint16_t> may_be_missing = {0x0005, 0x000A, 0xC007, 0xC011, 0xC012};
  std::vector<uint16_t> want(kBmcSuites.end() - 3, kBmcSuites.end());  // TLS 1.3 first
  // Adding 3 to i, rather than taking 3 from the size, keeps the unsigned arithmetic from
  // wrapping. The loop covers the first 22 suites, as the last three are already in want.
  for (size_t i = 0; i + 3 < kBmcSuites.size(); ++i) {
    const uint16_t code = kBmcSuites[i];
    const bool optional =
        std::find(may_be_missing.begin(), may_be_missing.end(), code) != may_be_missing.end();
    const bool present = std::find(offered.begin(), offered.end(), code) != offered.end();
    // An optional suite is expected only if it was offered, and then in its proper place. A
    // required one is always expected, so its absence makes the comparison fail.
    if (!optional || present) want.push_back(code);
  }
  EXPECT_EQ(offered, want);
  // Of the 25 suites five may be missing, which leaves at least 20.
  EXPECT_GE(offered.size(), 20u);
}

}  // namespace
}  // namespace vardel::bmc
