/*
 * Exercises the signed HTTPS client of the control plane against an in-process fake server, then
 * the pure pieces around it: refusal texts, record JSON and URL building. The fixture starts a TLS
 * server, points SSL_CERT_FILE at its CA and then builds two clients, one from parts with a fixed
 * clock and one from a configuration. A fixture case scripts an answer for a path, calls a client
 * and reads the recorded request back to compare body, headers or signature. The plain TEST cases
 * need no server and are mostly driven by tables.
 */
#include "client/vardel_api_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "client/sign.h"
#include "config/config.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"

namespace vardel::client {
namespace {

using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

class VardelAPIClientTest : public ::testing::Test {
 protected:
  // Static because the initializer of `server` calls it while no member is constructed yet.
  static FakeHttpServerOptions Tls() {
    FakeHttpServerOptions o;
    o.tls = true;
    return o;
  }

  // `server` has to come up first, since `roots` needs its CA path and the configuration its port.
  // Both clients are built in the body, when SSL_CERT_FILE is already set, so they find the CA
  // whenever they load the roots.
  VardelAPIClientTest() : server(Tls()), roots("SSL_CERT_FILE", server.certs().ca_cert) {
    config::Config cfg;
    cfg.VardelAPIHost = "127.0.0.1:" + std::to_string(server.port());
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.VardelAPITimeout = 5;
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(5);
    // The clock lambda reads `now` at each call through `this`, so signing time follows the
    // fixture's member and the client must not outlive the fixture.
    api = std::make_shared<VardelAPIClient>(cfg.VardelAPIHost, "ak", "sk",
                                            std::make_shared<net::HttpClient>(options),
                                            [this] { return now; });
    from_config = NewVardelAPIClient(cfg);
  }

  // Returns the one POST recorded for `path`. A wrong count fails the test without stopping it,
  // and with no request an empty record is returned so that front() is not called on an empty
  // vector. Looking does not consume the record, so a case may call this twice for the same path.
  RecordedRequest Only(const std::string& path) {
    auto reqs = server.Requests("POST", path);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }

  // Declared first because members are initialised in declaration order and `roots` takes its path
  // from here.
  FakeHttpServer server;
  vardel::testing::EnvGuard roots;  // the trusted roots
  // A fixed instant, 473050 hours (19710 days and 10 hours) after the epoch, which makes the Date
  // header and the signature predictable.
  SysTime now = SysTime(std::chrono::hours(24 * 365 * 54 + 10));
  std::shared_ptr<VardelAPIClient> api;
  std::shared_ptr<VardelAPIClient> from_config;
};

TEST_F(VardelAPIClientTest, HealthIsSignedPostWithoutBody) {
  server.SetDefault("POST", "/api/agent/health", ScriptedAnswer::Text(200, "ok"));
  auto [resp, err] = api->ReportHealth();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");

  RecordedRequest r = Only("/api/agent/health");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("User-Agent"), "vardel-client");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Equality with the fixture's clock shows that the injected clock was used and not the system's.
  EXPECT_EQ(r.Header("Date"), UnixDate(now));
  // The check below sets the remote clock 50 minutes ahead of the client's, and one of the
  // candidate signatures must still match.
  const std::string auth = r.Header("Authorization");
  // regex_match wants the whole header to fit: the access key, a colon and exactly 40 lowercase
  // hex digits, which is 20 bytes written out.
  EXPECT_TRUE(std::regex_match(auth, std::regex("ak:[0-9a-f]{40}"))) << auth;
  // What the remote end checks: the three acceptable values for its own clock.
  EXPECT_TRUE(
      AuthorizationMatches(auth, generateAuthorizations(r.method, r.path, r.Header("Date"), "ak",
                                                        "sk", now + std::chrono::minutes(50))));
}

// This client is given nothing but the configuration, so the CA can reach it only through
// SSL_CERT_FILE. A successful call therefore covers certificate verification as well as the host
// and keys taken from `cfg`.
TEST_F(VardelAPIClientTest, ClientFromConfigurationVerifiesAgainstTrustedRoots) {
  server.SetDefault("POST", "/api/agent/health", ScriptedAnswer::Text(200, ""));
  auto [resp, err] = from_config->ReportHealth();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 200);
  // The real clock signs this one.
  RecordedRequest r = Only("/api/agent/health");
  // SystemNow() is read here a little later than when the request was signed, so the match relies
  // on the tolerance of the candidates, not on equal clocks.
  EXPECT_TRUE(AuthorizationMatches(
      r.Header("Authorization"),
      generateAuthorizations("POST", r.path, r.Header("Date"), "ak", "sk", SystemNow())));
}

TEST_F(VardelAPIClientTest, UntrustedCertificateIsATransportError) {
  FakeHttpServer other(Tls());  // its own CA, not trusted
  VardelAPIClient c("127.0.0.1:" + std::to_string(other.port()), "ak", "sk",
                    std::make_shared<net::HttpClient>(net::HttpClientOptions{}));
  auto [resp, err] = c.ReportHealth();
  EXPECT_TRUE(err);
  // The certificate is refused during the handshake, before the signed request is sent, so the
  // server must have recorded nothing.
  EXPECT_EQ(other.RequestCount(), 0u);
}

// Each row pairs one report call with the exact body it must send. The rows use different paths,
// which is what lets Only() find a single request for each.
TEST_F(VardelAPIClientTest, ReportBodies) {
  struct Case {
    std::string path;
    std::function<Result<net::HttpResponse>()> call;
    std::string body;
  };
  bmc::ServerInfo info;
  // The angle brackets are there to show up as escapes in the JSON; the last check of this case
  // looks for them.
  info.SerialNumber = "SN<1>";
  const Case cases[] = {
      {"/api/agent/power",
       [&] {
         // Power states go out as an array in the order given, so "b" stays ahead of "a".
         return api->ReportPowerState({{"b", "On"}, {"a", "Off"}});
       },
       R"([{"physical_server_name":"b","power_state":"On"},)"
       R"({"physical_server_name":"a","power_state":"Off"}])"},
      {"/api/agent/server_infos",
       [&] {
         // Server infos go out as one object keyed by name, with the keys sorted: "z" is passed
         // first but "a" is written first.
         return api->ReportPhysicalServerInfo({{"z", info}, {"a", info}});
       },
       "{\"a\":" + JsonMarshal(bmc::ToJson(info)) + ",\"z\":" + JsonMarshal(bmc::ToJson(info)) +
           "}"},
      {"/api/agent/netinstall/update_status",
       [&] {
         // A null image pointer leaves image_id out of the body altogether instead of sending it
         // empty or null.
         return api->UpdateJobStatus("/api/agent/netinstall/update_status", "n1", "sn1", nullptr,
                                     "Pending");
       },
       R"({"name":"n1","sn":"sn1","status":"Pending"})"},
      {"/api/agent/netdiscard/update_status",
       [&] {
         return api->UpdateJobStatus("/api/agent/netdiscard/update_status", "n1", "sn1", nullptr,
                                     "a&b");
       },
       R"({"name":"n1","sn":"sn1","status":"a\u0026b"})"},
      {"/api/agent/netcreateimage/update_status",
       [&] {
         // The call takes a pointer, and this local stays alive until the call has returned. With
         // an image given, image_id is written between sn and status.
         const std::string image = "img-1";
         return api->UpdateJobStatus("/api/agent/netcreateimage/update_status", "n1", "sn1", &image,
                                     "Finished");
       },
       R"({"name":"n1","sn":"sn1","image_id":"img-1","status":"Finished"})"},
  };
  for (const Case& c : cases) {
    server.SetDefault("POST", c.path, ScriptedAnswer::Text(202, "seen"));
    auto [resp, err] = c.call();
    ASSERT_FALSE(err) << c.path << ": " << err.message();
    EXPECT_EQ(resp.status, 202) << c.path;  // the caller judges the status
    RecordedRequest r = Only(c.path);
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_TRUE(AuthorizationMatches(
        r.Header("Authorization"),
        generateAuthorizations("POST", c.path, r.Header("Date"), "ak", "sk", now)))
        << c.path;
  }
  // The table builds its expected text with the same serializer as the client, so it would not
  // notice a change in escaping. This compares with literal text instead.
  EXPECT_NE(Only("/api/agent/server_infos").body.find(R"("serialNumber":"SN\u003c1\u003e")"),
            std::string::npos);
}

TEST_F(VardelAPIClientTest, ListPhysicalServers) {
  const std::string path = "/api/agent/physical_servers";
  // The first record spells its name key in capitals and carries an unknown member: keys match in
  // any case and "extra" is ignored. Members that are absent, such as the second record's
  // credentials, come out as empty strings.
  server.Enqueue(
      "POST", path,
      ScriptedAnswer::Json(200, R"([{"PHYSICAL_SERVER_NAME":"a","bmc_address":"https://h/",)"
                                R"("bmc_username":"u","bmc_password":"p","extra":1},)"
                                R"({"physical_server_name":"b","bmc_address":"h2",)"
                                R"("manufacturer":"ipmi"}])"));
  auto [list, err] = api->ListPhysicalServers();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PhysicalServerConfig{"a", "https://h/", "u", "p", ""}));
  EXPECT_EQ(list[1], (PhysicalServerConfig{"b", "h2", "", "", "ipmi"}));
  // Decoding leaves an absent manufacturer empty; "default" is filled in only by UpdateDefaults,
  // tried here on a copy.
  PhysicalServerConfig a = list[0];
  a.UpdateDefaults();
  EXPECT_EQ(a.Manufacturer, "default");
  EXPECT_TRUE(server.Requests("POST", path).front().body.empty());

  // An empty array is a valid answer meaning no servers, and must not be reported as an error.
  server.Enqueue("POST", path, ScriptedAnswer::Json(200, "[]"));
  auto [empty, empty_err] = api->ListPhysicalServers();
  EXPECT_FALSE(empty_err) << empty_err.message();
  EXPECT_TRUE(empty.empty());

  // Here a bad status becomes an error with the status and body in its text, whereas the report
  // calls hand the status back without an error.
  server.Enqueue("POST", path, ScriptedAnswer::Text(500, "oops"));
  auto [none, status_err] = api->ListPhysicalServers();
  // The handler adds the "Get physical server list got error: " of its line.
  EXPECT_EQ(status_err.message(), "HTTP 500: oops");
}

// Answers that are no usable list are errors (the caller keeps the list it has), and the
// error names what was wrong: `null` is not an empty list, and a record without a name or
// an address is named by its position, never by its credentials.
TEST_F(VardelAPIClientTest, UnusableServerListsAreErrors) {
  const std::string path = "/api/agent/physical_servers";
  struct Case {
    std::string body;
    // An empty list asks only that there is some error, whatever its wording.
    std::vector<std::string> named;  // in the error's text
  } cases[] = {
      {"null", {"null"}},
      {"[{}]", {"record 0", "no physical_server_name"}},
      {"[null]", {"record 0", "no physical_server_name"}},
      {R"([{"physical_server_name":"a","bmc_address":"h"},{"bmc_address":"h2","bmc_password":"pw-9"}])",
       {"record 1", "\"h2\"", "no physical_server_name"}},
      {R"([{"physical_server_name":"n7","bmc_password":"pw-9"}])",
       {"record 0", "\"n7\"", "no bmc_address"}},
      {R"([{"bmc_password": 5}])", {}},
      {R"({"a":1})", {"object"}},
      {"[{", {}},
  };
  for (const Case& c : cases) {
    // Every answer has status 200, so the error can come only from reading the body.
    server.Enqueue("POST", path, ScriptedAnswer::Json(200, c.body));
    auto [list, err] = api->ListPhysicalServers();
    ASSERT_TRUE(err) << c.body;
    EXPECT_TRUE(list.empty()) << c.body;
    for (const std::string& text : c.named) {
      EXPECT_NE(err.message().find(text), std::string::npos) << c.body << ": " << err.message();
    }
    // Two of the bodies hold "pw-9" in the very record that is refused, so quoting that record in
    // the message would fail here.
    EXPECT_EQ(err.message().find("pw-9"), std::string::npos) << err.message();
  }
}

TEST(ControlPlaneRefusalTest, SaysWhatToCheck) {
  const SysTime now = SystemNow();
  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole text, or its start when `hint`
    bool hint;
  };
  // An empty body adds no colon. A newline inside the body is written as \x0a and the one at the
  // end is dropped. Only the 401 and 403 rows expect the hint about keys and clock. A body of 400
  // characters is cut to its first 300, followed by "...".
  const Case cases[] = {
      {500, "", "HTTP 500", false},
      {502, "bad\ngateway\n", "HTTP 502: bad\\x0agateway", false},
      {403, R"({"Message":"Invalid authorization"})",
       R"(HTTP 403: {"Message":"Invalid authorization"} (check access_key and secret_key, and the clock (local time )",
       true},
      {401, "", "HTTP 401 (check access_key and secret_key", true},
      {500, std::string(400, 'x'), "HTTP 500: " + std::string(300, 'x') + "...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string text = DescribeRefusal(c.status, c.body, now);
    if (c.hint) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The local
      // time further on depends on the time zone and is checked separately, from the same `now`.
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_NE(text.find(LocalDateTime(now)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
}

TEST(ClientRecordsTest, WrittenPrintedAndReadBack) {
  // Each record as the control plane gets it, as %+v prints it, and decoded from that JSON.
  struct Case {
    std::string name;
    std::string json, want_json;
    std::string text, want_text;
    bool reads_back;
  };
  // Takes a record through ToJson, JsonMarshal, JsonParse and FromJson and notes whether an equal
  // record comes back.
  auto make = [](std::string name, const auto& record, std::string want_json,
                 std::string want_text) {
    std::string json = JsonMarshal(ToJson(record));
    Result<Json> parsed = JsonParse(json);
    // `record` is a const reference, so its type is stripped to get a plain object that FromJson
    // can fill.
    std::remove_cvref_t<decltype(record)> back;
    // FromJson returns an error that tests false on success. The && order keeps it from being
    // called on text that did not parse.
    bool reads_back = !parsed.err && !FromJson(parsed.value, &back) && back == record;
    return Case{std::move(name),      json,      std::move(want_json), Sprintf("%+v", record),
                std::move(want_text), reads_back};
  };
  // An empty manufacturer is left out of the JSON, while the other empty strings are written as
  // "". The text form prints all the fields and leaves "p<&>" unescaped.
  const Case cases[] = {
      make("config with manufacturer", PhysicalServerConfig{"n1", "https://h", "u", "p<&>", "Dell"},
           R"({"physical_server_name":"n1","bmc_address":"https://h","bmc_username":"u",)"
           R"("bmc_password":"p\u003c\u0026\u003e","manufacturer":"Dell"})",
           "{PhysicalServerName:n1 BMCAddress:https://h BMCUsername:u BMCPassword:p<&> "
           "Manufacturer:Dell}"),
      make("config without manufacturer", PhysicalServerConfig{"n2", "", "", "", ""},
           R"({"physical_server_name":"n2","bmc_address":"","bmc_username":"","bmc_password":""})",
           "{PhysicalServerName:n2 BMCAddress: BMCUsername: BMCPassword: Manufacturer:}"),
      make("power state", PowerState{"n1", "On"},
           R"({"physical_server_name":"n1","power_state":"On"})",
           "{PhysicalServerName:n1 PowerState:On}"),
      make("empty power state", PowerState{}, R"({"physical_server_name":"","power_state":""})",
           "{PhysicalServerName: PowerState:}"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.want_json);
    EXPECT_EQ(c.text, c.want_text);
    EXPECT_TRUE(c.reads_back);
  }

  // Reading: member names in any case, null as an untouched record, errors naming the
  // record and the listed key.
  struct Read {
    // The same text is decoded as both record types, each with its own expected value and error.
    const char* text;
    PhysicalServerConfig config;
    std::string config_error;
    PowerState power;
    std::string power_error;
  };
  const Read reads[] = {
      {R"({"PHYSICAL_SERVER_NAME":"a","Manufacturer":"ipmi","power_STATE":"Off"})",
       {"a", "", "", "", "ipmi"},
       "",
       {"a", "Off"},
       ""},
      {"null", {}, "", {}, ""},
      {"5",
       {},
       "json: cannot unmarshal number into value of type PhysicalServerConfig",
       {},
       "json: cannot unmarshal number into value of type PowerState"},
      {R"({"bmc_password":5,"power_state":[]})",
       {},
       "json: cannot unmarshal number into field PhysicalServerConfig.bmc_password of type string",
       {},
       "json: cannot unmarshal array into field PowerState.power_state of type string"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.text);
    Result<Json> parsed = JsonParse(r.text);
    ASSERT_FALSE(parsed.err);
    PhysicalServerConfig config;
    // A successful decode has an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(FromJson(parsed.value, &config).message(), r.config_error);
    // Compared after an error too: in the failing rows the record must still equal a default one.
    EXPECT_EQ(config, r.config);
    PowerState power;
    EXPECT_EQ(FromJson(parsed.value, &power).message(), r.power_error);
    EXPECT_EQ(power, r.power);
  }
}

TEST(VardelAPIClientURL, PathsAndParameters) {
  // Building a URL sends nothing, so the client can do without an HTTP client here.
  VardelAPIClient c("cp.example:8443", "ak", "sk", nullptr);
  EXPECT_EQ(c.GetURL("/api/agent/health"), "https://cp.example:8443/api/agent/health");
  // A path without a leading slash gets one, so "" becomes "/".
  EXPECT_EQ(c.GetURL("api/x"), "https://cp.example:8443/api/x");
  EXPECT_EQ(c.GetURL(""), "https://cp.example:8443/");

  struct Case {
    OrderedJson params;
    std::string want;
  };
  // Parameters are sorted by key, so b=2, a=1 gives "a=1&b=2", and values are form-encoded: "x&y
  // z" becomes "x%26y+z". An empty object, a value that is not a string and an array add nothing,
  // not even the question mark.
  const Case cases[] = {
      {OrderedJson{{"b", "2"}, {"a", "1"}}, "https://cp.example:8443/p?a=1&b=2"},
      {OrderedJson{{"q", "x&y z"}}, "https://cp.example:8443/p?q=x%26y+z"},
      {OrderedJson::object(), "https://cp.example:8443/p"},
      {OrderedJson{{"a", 1}}, "https://cp.example:8443/p"},
      {OrderedJson::array({"a"}), "https://cp.example:8443/p"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.GetURLWithParams("/p", &k.params), k.want);
  EXPECT_EQ(c.GetURLWithParams("/p", nullptr), "https://cp.example:8443/p");
}

}  // namespace
}  // namespace vardel::client
