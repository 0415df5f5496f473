/*
 * Drives a NetInstallAPI against a scripted HTTP server and checks both sides of each exchange:
 * the request the server recorded and the result the caller got back. The prepare calls send one
 * JSON record by POST and return an Error; the status calls send the serial number in a GET query
 * and return a JobStatus decoded from the answer. Fixture tests share a fixed clock and token, so
 * headers can be compared exactly. An answer must be scripted before the call that consumes it,
 * and recorded requests are read afterwards. The last two tests build their own clients to cover a
 * dead port and certificate checks.
 */
#include "netinstall/netinstall_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"

namespace vardel::netinstall {
namespace {

using vardel::testing::FakeHttpServer;
using vardel::testing::FakeHttpServerOptions;
using vardel::testing::ScriptedAnswer;

const JobKindInfo& kInstall = KindInfo(JobKind::Install);
const JobKindInfo& kDiscard = KindInfo(JobKind::Discard);

// A fixed clock lets ExpectHeaders compare the Date header exactly instead of allowing for elapsed
// time.
const SysTime kNow = SysTime(std::chrono::seconds(1710000000));

// Gives every test a new server and a client pointed at it, so scripted answers and recorded
// requests do not carry over between tests.
class NetInstallAPITest : public ::testing::Test {
 protected:
  NetInstallAPITest() : api_(server_.url(), "tok-1", Client(), [] { return kNow; }) {}

  static std::shared_ptr<net::HttpClient> Client() {
    net::HttpClientOptions options;
    // Bounds a request the server never answers, so that a broken test fails rather than hangs.
    options.timeout = std::chrono::seconds(10);
    return std::make_shared<net::HttpClient>(options);
  }

  // Must stay declared before api_: members are initialised in declaration order, and the
  // constructor reads server_.url() to build api_.
  FakeHttpServer server_;
  NetInstallAPI api_;
};

// Applied to the POST and the GET requests alike, so Content-Type is expected even on status
// queries, whose body is empty. The token is the fixture's, which is why tests that build their
// own client do not use this helper.
void ExpectHeaders(const vardel::testing::RecordedRequest& r) {
  EXPECT_EQ(r.Header("User-Agent"), "vardel-client");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Date"), UnixDate(kNow));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
}

// Compares bodies as exact text rather than as parsed JSON, so member order, character escapes and
// the choice between omitting a field and sending it empty are all pinned.
TEST_F(NetInstallAPITest, PrepareRequestsSendTheirRecords) {
  NetInstallParameter full;
  full.SerialNumber = "SN1";
  full.ImageName = "ubuntu & <co>";
  full.Password = "pw";
  full.PublicKey = "ssh-ed25519 AAA";
  full.InstanceID = "i-1";
  // Given as b, a but expected in the body as a, b: metadata keys go out sorted.
  full.Metadata = {{"b", "2"}, {"a", "1"}};
  // The second address leaves family and gateway empty and its last flag false; its expected
  // record ends after netmask, so those three members are omitted rather than sent blank.
  full.IPs = {{"aa:bb", "10.0.0.2", "255.255.255.0", "ipv4", "10.0.0.1", true},
              {"cc:dd", "fd00::2", "ffff:ffff::", "", "", false}};
  // Only the two names are set. Password, public key, instance ID and metadata vanish from the
  // body, while the empty address list is still sent as [].
  NetInstallParameter bare;
  bare.SerialNumber = "SN2";
  bare.ImageName = "img";

  struct Case {
    std::string name;
    std::string path;
    // A closure per row lets one loop drive three methods that take different parameter types.
    std::function<Error()> call;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"full install", "/api/v1/vardel/", [&] { return api_.PrepareNetInstall(full); },
       R"({"serialNumber":"SN1","imageName":"ubuntu \u0026 \u003cco\u003e","password":"pw",)"
       R"("publicKey":"ssh-ed25519 AAA","instanceId":"i-1","metadata":{"a":"1","b":"2"},)"
       R"("ips":[{"mac":"aa:bb","ip":"10.0.0.2","netmask":"255.255.255.0","family":"ipv4",)"
       R"("gateway":"10.0.0.1","primaryIP":true},)"
       R"({"mac":"cc:dd","ip":"fd00::2","netmask":"ffff:ffff::"}]})"},
      {"bare install", "/api/v1/vardel/", [&] { return api_.PrepareNetInstall(bare); },
       R"({"serialNumber":"SN2","imageName":"img","ips":[]})"},
      {"discard with metadata", "/api/v1/vardel/discard/",
       [&] {
         return api_.PrepareNetDiscard({"SN3", {{"k", "v"}}});
       },
       R"({"serialNumber":"SN3","metadata":{"k":"v"}})"},
      {"bare discard", "/api/v1/vardel/discard/",
       [&] {
         return api_.PrepareNetDiscard({"SN4", {}});
       },
       R"({"serialNumber":"SN4"})"},
      {"create image", "/api/v1/imagebuilds/",
       [&] {
         // An empty imageVersion is still sent, unlike the empty strings of an install record, and
         // the serial number travels as sn here.
         return api_.PrepareCreateImage({"SN5", "img-9", ""});
       },
       R"({"sn":"SN5","imageId":"img-9","imageVersion":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two install rows and two discard rows share a path, so earlier requests are dropped to make
    // the count of one and reqs[0] belong to this row.
    server_.ClearRequests();
    server_.Enqueue("POST", c.path, ScriptedAnswer::Json(200, R"({"code":0})"));
    // An Error tests true when it holds a failure, so false here means the call succeeded.
    EXPECT_FALSE(c.call());
    auto reqs = server_.Requests();
    // Has to be an ASSERT: the lines below index reqs[0], which does not exist if nothing was
    // sent.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
    ExpectHeaders(reqs[0]);
  }
}

// A refused prepare call returns its own prefix followed by the raw answer body. The HTTP status
// number is not part of the text.
TEST_F(NetInstallAPITest, PrepareFailuresCarryTheAnswerBody) {
  struct Case {
    std::string path;
    std::function<Error()> call;
    std::string prefix;
  };
  // Default-constructed records are enough here: an empty serial number is not refused locally, as
  // the expected error text comes from the server's answer.
  const std::vector<Case> cases = {
      {"/api/v1/vardel/", [&] { return api_.PrepareNetInstall({}); },
       "prepare net install got error: "},
      {"/api/v1/vardel/discard/", [&] { return api_.PrepareNetDiscard({}); },
       "prepare net discard got error: "},
      {"/api/v1/imagebuilds/", [&] { return api_.PrepareCreateImage({}); },
       "prepare create image got error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.Enqueue("POST", c.path, ScriptedAnswer::Json(400, R"({"msg":"bad sn"})"));
    EXPECT_EQ(c.call(), Error(c.prefix + R"({"msg":"bad sn"})"));
    // 201 is not success either.
    server_.Enqueue("POST", c.path, ScriptedAnswer::Text(201, "created"));
    EXPECT_EQ(c.call(), Error(c.prefix + "created"));
  }
}

// The logged request is the sent record with the password member left out, not masked, and the
// request itself still carries it. Both halves are checked, since dropping the password from the
// wire would also make the log look right.
TEST_F(NetInstallAPITest, LoggedInstallBodyHidesThePassword) {
  NetInstallParameter p;
  p.SerialNumber = "SN1";
  p.ImageName = "img";
  p.Password = "s3cret-root-pw";
  server_.Enqueue("POST", "/api/v1/vardel/", ScriptedAnswer::Json(200, R"({"code":0})"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(api_.PrepareNetInstall(p));
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Matching starts at the bracket that closes the line's prefix, so the content of that prefix is
  // not pinned.
  EXPECT_NE(log.find("] NetInstallAPI POST " + server_.url() +
                     R"(/api/v1/vardel/ {"serialNumber":"SN1","imageName":"img","ips":[]})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(] NetInstallAPI prepare net install success: 200, {"code":0})"),
            std::string::npos)
      << log;
  // Searches for a fragment, so a truncated password in the log would be caught as well; the next
  // check rules out the member name too.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nE"), std::string::npos) << log;
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"serialNumber":"SN1","imageName":"img","password":"s3cret-root-pw","ips":[]})");
}

struct StatusCase {
  std::string name;
  std::string op;  // install, discard, image
  ScriptedAnswer answer;
  // This and image_id are compared only when the call returns no error; in the failing rows they
  // are fillers.
  std::string status;  // expected result
  std::string image_id;
  std::string error;  // expected error text; "*" for any error
};

// Each kind of job has its own word for an unknown server. Install turns NoInstall into NotFound,
// discard and image turn not_found into NotFound, and the match is exact: noinstall, or another
// kind's word, passes through unchanged.
TEST_F(NetInstallAPITest, StatusQueries) {
  // A missing status and a null body both decode to an empty status without an error, whereas a
  // wrong type, an array or malformed JSON is an error. Members the record does not list, such as
  // extra, are ignored.
  const std::vector<StatusCase> cases = {
      {"install status", "install",
       ScriptedAnswer::Json(200, R"({"code":0,"status":"Installing","msg":""})"), "Installing", "",
       ""},
      {"install NoInstall", "install", ScriptedAnswer::Json(200, R"({"status":"NoInstall"})"),
       "NotFound", "", ""},
      {"install not_found untranslated", "install",
       ScriptedAnswer::Json(200, R"({"status":"not_found"})"), "not_found", "", ""},
      {"install noinstall is case-sensitive", "install",
       ScriptedAnswer::Json(200, R"({"status":"noinstall"})"), "noinstall", "", ""},
      {"member names in any case", "install",
       ScriptedAnswer::Json(200, R"({"CODE":1,"Status":"Finished","extra":[1]})"), "Finished", "",
       ""},
      {"empty status", "install", ScriptedAnswer::Json(200, R"({"code":0})"), "", "", ""},
      {"null body", "install", ScriptedAnswer::Json(200, "null"), "", "", ""},
      {"discard not_found", "discard",
       ScriptedAnswer::Json(200, R"({"code":0,"data":{"id":3,"status":"not_found"}})"), "NotFound",
       "", ""},
      {"discard status", "discard",
       ScriptedAnswer::Json(200, R"({"data":{"status":"Erasing","metadata":{"a":"b"},)"
                                 R"("createdOn":"2024-01-01"}})"),
       "Erasing", "", ""},
      {"discard NoInstall untranslated", "discard",
       ScriptedAnswer::Json(200, R"({"data":{"status":"NoInstall"}})"), "NoInstall", "", ""},
      {"image status", "image",
       ScriptedAnswer::Json(200, R"({"data":{"status":"Building","imageId":"img-7"}})"), "Building",
       "img-7", ""},
      {"image not_found", "image", ScriptedAnswer::Json(200, R"({"data":{"status":"not_found"}})"),
       "NotFound", "", ""},
      {"install 404 with a body", "install",
       ScriptedAnswer::Json(404, R"({"code":404,"msg":"no"})"), "", "",
       R"(get net install status got error: {"code":404,"msg":"no"})"},
      {"discard 500", "discard", ScriptedAnswer::Text(500, "oops"), "", "",
       "get net discard status got error: oops"},
      {"image 503 empty body", "image", ScriptedAnswer::Text(503, ""), "", "",
       "get net create image status got error: "},
      {"code of the wrong type", "install",
       ScriptedAnswer::Json(200, R"({"code":"0","status":"Installing"})"), "", "", "*"},
      {"status of the wrong type", "discard", ScriptedAnswer::Json(200, R"({"data":{"status":7}})"),
       "", "", "*"},
      {"data of the wrong type", "image", ScriptedAnswer::Json(200, R"({"data":"x"})"), "", "",
       "*"},
      {"not JSON", "install", ScriptedAnswer::Text(200, "<html>ok</html>"), "", "", "*"},
      {"truncated JSON", "discard", ScriptedAnswer::Json(200, R"({"data":{"status":)"), "", "",
       "*"},
      {"array instead of object", "install", ScriptedAnswer::Json(200, "[]"), "", "", "*"},
      // Past the nesting limit an answer is a decoding error, however deep it goes.
      {"deeply nested", "install",
       ScriptedAnswer::Json(200, R"({"status":"Installing","x":)" + std::string(100000, '[') +
                                     std::string(100000, ']') + "}"),
       "", "", "*"},
  };
  const std::map<std::string, std::string> paths = {{"install", "/api/v1/vardel/status"},
                                                    {"discard", "/api/v1/vardel/discard/status"},
                                                    {"image", "/api/v1/imagebuilds/status"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.Enqueue("GET", paths.at(c.op), c.answer);
    // The op string picks both the path above and the job kind here, so a new row must use one of
    // the three names in the path table.
    const Result<JobStatus> r = api_.GetJobStatus(*FindJobKind(c.op), "SN-7");
    // An empty expectation means success, "*" accepts whatever error comes, and other text must
    // match the whole error.
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else if (c.error == "*") {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_EQ(r.err, Error(c.error));
    }
    if (!r.err) {
      EXPECT_EQ(r.value.Status, c.status);
      EXPECT_EQ(r.value.ImageID, c.image_id);
    }
    auto reqs = server_.Requests();
    // Looks at the latest request and does not pin how many were sent; back() needs at least one,
    // hence the ASSERT.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().query, "serialNumber=SN-7");
    EXPECT_TRUE(reqs.back().body.empty());
    ExpectHeaders(reqs.back());
  }
}

// Complements StatusQueries, which accepts any decoding error, by pinning the exact text. The
// first row also shows that keys match in any case: Code and STATUS fill code and status.
TEST_F(NetInstallAPITest, StatusAnswersDecodeEveryListedMember) {
  // Each answer record read whole, and refused with an error that names the record (the
  // nested data record under its own name) and the key as listed. The decoder's rule for
  // each member type is the record library's, tested with it.
  struct Case {
    std::string op;  // install, discard, image
    std::string body;
    std::string status;
    std::string image_id;
    std::string error;  // "" when the answer decodes
  };
  const Case cases[] = {
      {"install", R"({"Code":3,"STATUS":"Installing","msg":"m"})", "Installing", "", ""},
      {"install", R"({"code":"0","status":"Installing"})", "", "",
       "json: cannot unmarshal string into field netInstallStatusResp.code of type int64"},
      {"discard",
       R"({"code":0,"data":{"id":3,"status":"Erasing","serialNumber":"S","metadata":{"a":"b"},)"
       R"("createdOn":"c","modifiedOn":"m"},"msg":""})",
       "Erasing", "", ""},
      {"discard", R"({"code":true})", "", "",
       "json: cannot unmarshal bool into field netDiscardStatusResp.code of type int64"},
      {"discard", R"({"data":{"status":7}})", "", "",
       "json: cannot unmarshal number into field netDiscardStatusRespData.status of type string"},
      {"image",
       R"({"code":0,"data":{"id":1,"status":"Done","serialNumber":"S","imageId":"i",)"
       R"("imageVersion":"v","createdOn":"c","modifiedOn":"m"},"msg":"ok"})",
       "Done", "i", ""},
      {"image", R"({"data":"x"})", "", "",
       "json: cannot unmarshal string into field netCreateImageStatusResp.data of type object"},
      {"image", R"({"data":{"imageId":1}})", "", "",
       "json: cannot unmarshal number into field netCreateImageStatusRespData.imageId of type "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    const std::map<std::string, std::string> paths = {{"install", "/api/v1/vardel/status"},
                                                      {"discard", "/api/v1/vardel/discard/status"},
                                                      {"image", "/api/v1/imagebuilds/status"}};
    // Requests are not cleared between rows because this test never reads them.
    server_.Enqueue("GET", paths.at(c.op), ScriptedAnswer::Json(200, c.body));
    const Result<JobStatus> got = api_.GetJobStatus(*FindJobKind(c.op), "S");
    // A success has an empty message, so one comparison covers the rows that decode and those that
    // do not.
    EXPECT_EQ(got.err.message(), c.error);
    // Checked after errors too: a refused answer must yield no partial result. In the second row
    // status is a valid Installing, but the bad code leaves Status empty.
    EXPECT_EQ(got.value.Status, c.status);
    EXPECT_EQ(got.value.ImageID, c.image_id);
  }
}

// The log keeps the service's own word, NoInstall, while the caller receives the translated
// NotFound, so the log shows what was really answered.
TEST_F(NetInstallAPITest, StatusLineShowsTheServiceWord) {
  server_.Enqueue("GET", "/api/v1/vardel/status",
                  ScriptedAnswer::Json(200, R"({"status":"NoInstall"})"));
  ::testing::internal::CaptureStderr();
  auto r = api_.GetJobStatus(kInstall, "SN 1&2");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.Status, "NotFound");
  // The logged URL holds the escaped query and the map holds the plain value: in SN 1&2 the space
  // becomes + and & becomes %26, so SN+1%262 ends in %26 followed by the digit 2.
  EXPECT_NE(log.find("] NetInstallAPI GET " + server_.url() +
                     "/api/v1/vardel/status?serialNumber=SN+1%262 map[serialNumber:SN 1&2]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Get server SN 1&2 net install status [NoInstall]\n"), std::string::npos)
      << log;
}

// Serial numbers are escaped in the query and read back unchanged by the service.
TEST_F(NetInstallAPITest, SerialNumberIsQueryEscaped) {
  // The second row uses characters that would otherwise split or end a query. An empty serial
  // number still sends the key, with nothing after the equals sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A&B C", "serialNumber=A%26B+C"},
      {"x=1?#/%", "serialNumber=x%3D1%3F%23%2F%25"},
      {"", "serialNumber="},
  };
  // A standing answer, set once, serves all the rounds of the loop.
  server_.SetDefault("GET", "/api/v1/vardel/discard/status",
                     ScriptedAnswer::Json(200, R"({"data":{"status":"Erasing"}})"));
  for (const auto& [sn, query] : cases) {
    SCOPED_TRACE(sn);
    server_.ClearRequests();
    EXPECT_EQ(api_.GetJobStatus(kDiscard, sn).value.Status, "Erasing");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The raw text pins the spelling, such as + for a space rather than %20; the decoded value
    // below proves that nothing was lost.
    EXPECT_EQ(reqs[0].query, query);
    EXPECT_EQ(reqs[0].QueryValue("serialNumber"), sn);
  }
}

// The address and the path are joined as they are, without trimming, so a configured address
// ending in a slash yields a path that starts with two.
TEST_F(NetInstallAPITest, AddressWithTrailingSlashDoublesIt) {
  NetInstallAPI api(server_.url() + "/", "t", std::make_shared<net::HttpClient>());
  // A fallback answers whatever path arrives, so the call succeeds and the path can be judged from
  // the recorded request.
  server_.SetFallback(ScriptedAnswer::Json(200, R"({"status":"Installing"})"));
  EXPECT_EQ(api.GetJobStatus(kInstall, "S").value.Status, "Installing");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//api/v1/vardel/status");
}

TEST(NetInstallAPITransport, UnreachableServiceIsAnError) {
  int port = 0;
  {
    // Lives only for this block: its port was just in use and has no listener once the server is
    // destroyed, so connecting to it fails.
    FakeHttpServer gone;
    port = gone.port();
  }
  NetInstallAPI api("http://127.0.0.1:" + std::to_string(port), "t",
                    std::make_shared<net::HttpClient>());
  // Both a GET and a POST must report the failed connection through their return value.
  EXPECT_TRUE(api.GetJobStatus(kInstall, "S").err);
  EXPECT_TRUE(api.PrepareNetDiscard({"S", {}}));
}

// The configured client verifies the service's certificate against the trusted roots, which
// SSL_CERT_FILE names here.
TEST(NewNetInstallAPI, VerifiesTheServiceCertificate) {
  FakeHttpServerOptions opts;
  opts.tls = true;
  FakeHttpServer server(opts);
  server.SetDefault("GET", "/api/v1/vardel/status",
                    ScriptedAnswer::Json(200, R"({"status":"Installing"})"));
  config::Config cfg;
  cfg.NetInstallAPI = server.url();
  cfg.NetInstallAPIToken = "tok-2";
  cfg.NetInstallAPITimeout = 10;
  auto api = NewNetInstallAPI(cfg);
  EXPECT_EQ(api->ServerAddr(), server.url());
  EXPECT_EQ(api->Token(), "tok-2");

  ::unsetenv("SSL_CERT_DIR");
  // Declared outside the block so the results can be checked after the environment guard is gone.
  Result<JobStatus> untrusted, trusted;
  {
    // A bundle that does not hold the test CA (another leaf): the handshake fails.
    vardel::testing::EnvGuard roots("SSL_CERT_FILE", server.certs().client_cert);
    untrusted = api->GetJobStatus(kInstall, "S");
    // The same api object succeeds once the variable changes, so the roots must not be fixed when
    // the client is created or after its first attempt.
    roots.Set(server.certs().ca_cert);
    trusted = api->GetJobStatus(kInstall, "S");
  }

  // Requires the message to mention the certificate, so a failure for another reason, such as a
  // refused connection, does not pass.
  EXPECT_NE(untrusted.err.message().find("certificate"), std::string::npos)
      << untrusted.err.message();
  EXPECT_FALSE(trusted.err) << trusted.err.message();
  EXPECT_EQ(trusted.value.Status, "Installing");
  auto reqs = server.Requests();
  // Two calls but one recorded request: the rejected handshake ended before any HTTP was sent, so
  // the token did not go out on it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace vardel::netinstall
