// The remote API's route table and its authentication, dispatched without sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "api/auth.h"
#include "api/server.h"
#include "api_fixture.h"
#include "config/config.h"

namespace vardel::api {
namespace {

using namespace std::chrono_literals;
using testing::SignedHeaders;

// 09:10 UTC: rounds to 09:00, far from a half hour.
const SysTime kNow = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 9h + 10min;

// Sent as the default body so that a request which passes authentication stops at the handler's
// decoding step, before any real work starts.
constexpr char kNotJson[] = "not json";
// The handler's own answer to an undecodable body, and so the sign that authentication let the
// request through. It is indented where the two refusals below are compact, which matters because
// it shares status 400 with one of them.
constexpr char kReached[] = "{\n    \"Message\": \"Invalid request parameter\"\n}";
// Goes with status 400: a signed route with a header missing, or a refusal of any kind on the
// token route.
constexpr char kInvalidRequest[] = "{\"Message\":\"Invalid request\"}";
// Goes with status 403: both headers were present, but the signature did not hold.
constexpr char kInvalidAuthorization[] = "{\"Message\":\"Invalid authorization\"}";

// Gives each test a Server wired to its own configuration, a stopped clock and a router holding
// the server's routes. Requests go straight to the router, so no port is opened unless a test
// calls Listen.
class RouteAuthTest : public ::testing::Test {
 protected:
  // The token is a parameter so that a derived fixture can build the same server without one.
  // Config and Clock are set before BuildRoutes, so both are in place for whatever the routes
  // need.
  explicit RouteAuthTest(std::string token = "install-token") {
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.NetInstallAPIToken = std::move(token);
    server.Config = &cfg;
    // With the server's time fixed at kNow, signatures made for kNow plus or minus some hours give
    // the same result whenever the tests run.
    server.Clock = [] { return kNow; };
    server.BuildRoutes(router);
  }

  // Builds the request as if it had been parsed from the wire, dispatches it to the end on the
  // calling thread and returns the finished response.
  net::ServerResponse Send(const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body = kNotJson) {
    net::ServerRequest req;
    req.method = method;
    req.target = target;
    // For "/a?x=1" the path becomes "/a" and the query "x=1". Without a question mark q is npos,
    // so substr takes the whole target as the path and the query stays empty.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // Names are stored in canonical form, the form lookups rely on, and a repeated name adds a
    // value instead of replacing the first.
    for (const auto& [k, v] : headers) req.headers[net::CanonicalHeaderKey(k)].push_back(v);
    req.body = body;
    net::ServerResponse res;
    router.Dispatch(req, res);
    return res;
  }

  // The server keeps a pointer to cfg, so a test can change the keys in place. Members are
  // destroyed in reverse order, which keeps cfg alive until router and server are gone.
  config::Config cfg;
  Server server;
  net::Router router;
};

TEST_F(RouteAuthTest, HealthNeedsNoAuthentication) {
  net::ServerResponse res = Send("GET", "/health", {}, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\n    \"Status\": \"OK\",\n    \"Message\": \"\"\n}");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
}

// Signatures are bound to an hour. At 09:10 the clock rounds to 09:00, and those for 08:00, 09:00
// and 10:00 pass; kNow - 2h rounds to 07:00 and kNow + 2h to 11:00, one step outside on either
// side.
TEST_F(RouteAuthTest, SignatureChecks) {
  const std::string path = "/api/netdiscard/update_status";
  // Takes the headers by value and returns the reduced copy. The name is compared exactly, before
  // Send makes it canonical, so it has to be spelled as SignedHeaders spells it or nothing is
  // removed.
  auto without = [](std::vector<std::pair<std::string, std::string>> h, const char* name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  };
  // Only the path is signed, so adding ?x=1 to the target changes nothing. A missing header is a
  // malformed request and gives 400. The bare token comes with a Date header, so it gets past that
  // check and fails as a signature with 403.
  const Case cases[] = {
      {"current hour", path, SignedHeaders("POST", path, kNow), 400, kReached},
      {"previous hour", path, SignedHeaders("POST", path, kNow - 1h), 400, kReached},
      {"next hour", path, SignedHeaders("POST", path, kNow + 1h), 400, kReached},
      {"query is not signed", path + "?x=1", SignedHeaders("POST", path, kNow), 400, kReached},
      {"two hours ago", path, SignedHeaders("POST", path, kNow - 2h), 403, kInvalidAuthorization},
      {"two hours ahead", path, SignedHeaders("POST", path, kNow + 2h), 403, kInvalidAuthorization},
      {"wrong secret", path, SignedHeaders("POST", path, kNow, "ak", "other"), 403,
       kInvalidAuthorization},
      {"wrong access key", path, SignedHeaders("POST", path, kNow, "other", "sk"), 403,
       kInvalidAuthorization},
      {"signed for another path", path, SignedHeaders("POST", "/api/netdiscard/status", kNow), 403,
       kInvalidAuthorization},
      {"missing Date", path, without(SignedHeaders("POST", path, kNow), "Date"), 400,
       kInvalidRequest},
      {"missing Authorization", path, without(SignedHeaders("POST", path, kNow), "Authorization"),
       400, kInvalidRequest},
      {"token instead of signature",
       path,
       {{"Authorization", "install-token"}, {"Date", "x"}},
       403,
       kInvalidAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ServerResponse res = Send("POST", c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// A refused request leaves an information line that says why.
TEST_F(RouteAuthTest, RefusalsSayWhy) {
  const std::string path = "/api/power/off";
  struct Case {
    const char* name;
    // Kept per row because the last row goes to the token route, which has its own reason text.
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
  };
  // The distance is given in seconds between the request's Date and the local clock: three hours
  // is 10800 s and two hours 7200 s. Both lie outside the one-hour tolerance, and the wording
  // differs for behind and ahead.
  const Case cases[] = {
      {"clock three hours behind", path, SignedHeaders("POST", path, kNow - 3h),
       "is 10800 s behind the local clock, outside the signature's window"},
      {"clock two hours ahead", path, SignedHeaders("POST", path, kNow + 2h),
       "is 7200 s ahead of the local clock"},
      {"wrong secret", path, SignedHeaders("POST", path, kNow, "ak", "other"),
       "signature mismatch: a secret_key other than the caller's"},
      {"unknown key", path, SignedHeaders("POST", path, kNow, "someone", "sk"),
       "unknown access key someone (not access_key)"},
      {"no Date", path, {{"Authorization", "ak:00"}}, "no Date header"},
      {"no header", path, {}, "no Authorization header"},
      {"wrong token",
       std::string(kTokenRoute),
       {{"Authorization", "guess"}},
       "the token is not netinstall_api_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    net::ServerResponse res = Send("POST", c.path, c.headers);
    // The capture ends before the first check, so that the ASSERT_NE below can leave the test
    // without stderr still being redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(res.status, 200);
    // The bracket closes the log line's prefix, so the match is the start of a message and not
    // text quoted inside another one.
    const size_t at = log.find("] Refused POST " + c.path + " from ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log[log.rfind('\n', at) + 1], 'I') << log;
    // Searching from the match onward keeps an earlier line from supplying the reason.
    EXPECT_NE(log.find(c.reason, at), std::string::npos) << log;
    // Neither the secret nor the token shows.
    EXPECT_EQ(log.find("sk"), std::string::npos) << log;
    // This search, like the one for the secret, covers the whole captured text. The secret is just
    // the letters sk, so a new log message with a word such as "disk" would fail the test too.
    EXPECT_EQ(log.find("install-token"), std::string::npos) << log;
  }
}

// This route compares the whole Authorization value with the configured token and needs no Date.
// It refuses with 400 and not 403, even for a signature that other routes would accept.
TEST_F(RouteAuthTest, TokenRoute) {
  const std::string path = "/api/netinstall/update_status";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  };
  // The near misses each contain the right token, once with a prefix and once with one character
  // more, so neither a partial match nor a comparison cut to the token's length would pass.
  const Case cases[] = {
      {"token without Date", {{"Authorization", "install-token"}}, 400, kReached},
      {"valid signature is refused", SignedHeaders("POST", path, kNow), 400, kInvalidRequest},
      {"bearer prefix is not removed",
       {{"Authorization", "Bearer install-token"}},
       400,
       kInvalidRequest},
      {"token of another length", {{"Authorization", "install-token2"}}, 400, kInvalidRequest},
      {"no header", {}, 400, kInvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ServerResponse res = Send("POST", path, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// The same server with an empty netinstall_api_token, set before the routes are built.
class NoTokenTest : public RouteAuthTest {
 protected:
  NoTokenTest() : RouteAuthTest("") {}
};

// An unset token must not be matched by an empty one: the row with an empty Authorization value
// equals the configured text and still has to be refused, as do no header at all and a valid
// signature.
TEST_F(NoTokenTest, TokenRouteAlwaysRefused) {
  const std::string path = "/api/netinstall/update_status";
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", ""}}, SignedHeaders("POST", path, kNow)}) {
    net::ServerResponse res = Send("POST", path, headers);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kInvalidRequest);
  }
}

// Without a secret key anyone could sign with the empty key: every signed route refuses,
// whatever the access key, and the server says so when it starts.
TEST_F(RouteAuthTest, WithoutSecretKeyEverySignatureIsRefused) {
  const std::string path = "/api/netdiscard/status";
  // An empty access key is tried as well as the configured one, since a caller could match either;
  // the refusal has to come from the missing secret.
  for (const std::string access_key : {"", "ak"}) {
    SCOPED_TRACE("access key \"" + access_key + "\"");
    cfg.AccessKey = access_key;
    cfg.SecretKey = "";
    // These are the three hours a signature is normally accepted for, and each is signed with the
    // empty key the server holds. Nothing but the missing secret is left to refuse them.
    for (const auto& when : {kNow - 1h, kNow, kNow + 1h}) {
      net::ServerResponse res =
          Send("POST", path, SignedHeaders("POST", path, when, access_key, ""));
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, kInvalidAuthorization);
    }
    // The access key followed by an empty signature must not pass either.
    net::ServerResponse res =
        Send("POST", path, {{"Authorization", access_key + ":"}, {"Date", "x"}});
    EXPECT_EQ(res.status, 403);
  }

  // Unlike the rest of the tests, this part opens real sockets. Port 0 asks the system for a free
  // port, so the two servers cannot collide with each other or with another process.
  server.ListenAddr = "127.0.0.1:0";
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(server.Listen());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] No secret key is configured: every signed request is refused\n"),
            std::string::npos)
      << log;
  cfg.SecretKey = "sk";
  ::testing::internal::CaptureStderr();
  // A second server is used because the first is already listening. With the secret back in cfg,
  // its start must not print the warning, which shows that the line depends on the key.
  Server other;
  other.Config = &cfg;
  other.ListenAddr = "127.0.0.1:0";
  ASSERT_FALSE(other.Listen());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("No secret key"), std::string::npos);
}

// Requests are signed for exactly the method and path they use, so a 404 comes from the route
// lookup and not from authentication. The rows include known paths with the wrong method, and
// /statuses, which merely begins like a known route.
TEST_F(RouteAuthTest, UnknownRoutesAndMethodsAreNotFound) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/"},
      {"POST", "/health"},
      {"GET", "/api/netinstall/status"},
      {"POST", "/api/netinstall/statuses"},
      {"POST", "/api/unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    net::ServerResponse res = Send(c.method, c.path, SignedHeaders(c.method, c.path, kNow));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");
  }
}

TEST_F(RouteAuthTest, EveryStatusRouteIsBehindAuthentication) {
  // Walks the router's own list, so a newly added POST route under /api/ is tested without being
  // named here.
  for (const std::string& route : router.Routes()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. Routes
    // such as GET /health are skipped.
    if (route.rfind("POST /api/", 0) != 0) continue;
    // Drops the five characters of "POST ", so "POST /api/info" becomes "/api/info".
    std::string path = route.substr(5);
    SCOPED_TRACE(path);
    net::ServerResponse res = Send("POST", path, {});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, kInvalidRequest);
    // Three hours ahead is outside the window, so signed routes answer 403. The token route
    // ignores signatures and refuses with 400, hence its exception in the next check.
    res = Send("POST", path, SignedHeaders("POST", path, kNow + 3h));
    EXPECT_TRUE(res.status == 403 || path == "/api/netinstall/update_status") << res.body;
  }
  // The loop above would pass on an empty list, so the main routes are also looked up by name. The
  // list is held in a variable because begin and end must belong to the same vector.
  const std::vector<std::string> routes = router.Routes();
  for (const char* expected :
       {"GET /health", "POST /api/netinstall/status", "POST /api/netinstall/update_status",
        "POST /api/netdiscard/status", "POST /api/netdiscard/update_status",
        "POST /api/netcreateimage/status", "POST /api/netcreateimage/update_status"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), expected), routes.end()) << expected;
  }
}

// The I/O thread answers refusals and what is in memory by itself; only work that waits on
// a BMC or a service is left over for the handler pool.
TEST_F(RouteAuthTest, OnlyWorkThatWaitsIsLeftForThePool) {
  testing::Registry registry(testing::Servers{{"n1", "SN1"}});
  server.ServerManager = registry.manager;
  struct Case {
    const char* name;
    std::string method, path;
    bool sign;
    std::string body;
    // True when the request must leave work behind. Status and body_part are not looked at for
    // such rows, which is why they hold 0 and an empty text.
    bool pool;
    int status;  // of the answer given without the pool
    std::string body_part;
  };
  // The rows mark where waiting begins. Authentication, JSON decoding, the restart mode and the
  // image URL's scheme are settled at once, so a bad value costs no pool thread; the same virtual
  // media route with an http URL goes to the pool. The nudge succeeds directly even with an empty
  // body.
  const Case cases[] = {
      {"health", "GET", "/health", false, "", false, 200, "\"OK\""},
      {"unknown route", "POST", "/api/unknown", true, "{}", false, 404, "404 page not found"},
      {"unsigned", "POST", "/api/power/on", false, "{}", false, 400, kInvalidRequest},
      {"bad signature", "POST", "/api/info", false, "{}", false, 400, kInvalidRequest},
      {"power: body not JSON", "POST", "/api/power/on", true, kNotJson, false, 400,
       "Invalid request parameter"},
      {"PXE restart: bad mode", "POST", "/api/power/restart_from_pxe", true,
       R"({"bmc_address":"https://10.0.0.1","restart_mode":"uefi"})", false, 400,
       "Invalid restart mode uefi"},
      {"power: asks the BMC", "POST", "/api/power/on", true,
       R"({"bmc_address":"https://10.0.0.1"})", true, 0, ""},
      {"info: cached", "POST", "/api/info", true,
       R"({"bmc_address":"https://bmc-n1","basic_info":true})", false, 200,
       "\"SerialNumber\": \"SN1\""},
      {"info: not cached", "POST", "/api/info", true, R"({"bmc_address":"https://10.0.0.9"})", true,
       0, ""},
      {"info: body not JSON", "POST", "/api/info", true, kNotJson, false, 400,
       "Invalid request parameter"},
      {"health: unsigned", "POST", "/api/health", false, "{}", false, 400, kInvalidRequest},
      {"health: body not JSON", "POST", "/api/health", true, kNotJson, false, 400,
       "Invalid request parameter"},
      {"health: asks the BMC", "POST", "/api/health", true,
       R"({"bmc_address":"https://10.0.0.1"})", true, 0, ""},
      {"nudge", "POST", "/api/notify/power_state", true, "", false, 200, "Success"},
      {"virtual media: bad image URL", "POST", "/api/virtual_media/boot", true,
       R"({"bmc_address":"https://10.0.0.1","image_url":"file:///etc/passwd"})", false, 400,
       "image URL scheme file is not http or https"},
      {"virtual media: checks the image, asks the BMC", "POST", "/api/virtual_media/insert", true,
       R"({"bmc_address":"https://10.0.0.1","image_url":"http://10.0.0.2/a.iso"})", true, 0, ""},
      {"virtual media: eject", "POST", "/api/virtual_media/eject", true,
       R"({"bmc_address":"https://10.0.0.1"})", true, 0, ""},
      {"install status asks the install service", "POST", "/api/netinstall/status", true,
       R"({"serial_number":"SN1"})", true, 0, ""},
      // The console's query signature is checked on the I/O thread too; only a signed
      // request goes on to resolve and dial.
      {"console relay unsigned", "GET", "/vnc", false, "", false, 400,
       "Invalid request, missing parameter"},
      {"console relay", "GET",
       "/vnc?date=d&address=10.0.0.1&port=5900&auth=" +
           client::GenerateSign("GET", "/vnc", "d", "sk", kNow),
       false, "", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ServerRequest req;
    req.method = c.method;
    req.target = c.path;
    const size_t q = c.path.find('?');
    req.path = c.path.substr(0, q);
    if (q != std::string::npos) req.query = c.path.substr(q + 1);
    if (c.sign) {
      // c.path is signed whole. That suits the rows with sign set, as none has a query; since
      // queries are not part of a signature, a row with one would have to pass the bare path. The
      // console row carries its signature in the query instead.
      for (const auto& [k, v] : SignedHeaders(c.method, c.path, kNow)) {
        req.headers[net::CanonicalHeaderKey(k)].push_back(v);
      }
    }
    req.body = c.body;
    net::ServerResponse res;
    // The result is empty when res already holds the answer; otherwise it is the remaining work,
    // which the caller would hand to the pool.
    net::Router::PoolWork rest = router.DispatchOnIoThread(req, res);
    EXPECT_EQ(static_cast<bool>(rest), c.pool);
    if (c.pool) continue;  // not run: it would reach out to a peer
    EXPECT_EQ(res.status, c.status);
    // A substring is enough here, because the exact bodies are checked by other tests and the
    // cached server information has many more members.
    EXPECT_NE(res.body.find(c.body_part), std::string::npos) << res.body;
  }
}

// The routes the control plane and the install service call, as they call them: each one
// gets past the router to its handler, which either answers a body that is not JSON itself
// or leaves its work for the pool. A route renamed or dropped answers the router's 404.
TEST_F(RouteAuthTest, EveryRouteTheCallersUseIsServed) {
  // Written out by hand instead of taken from router.Routes(), since a list read from the router
  // would follow a rename and hide it.
  const char* const routes[][2] = {
      {"GET", "/health"},
      {"POST", "/api/power/on"},
      {"POST", "/api/power/off"},
      {"POST", "/api/power/shutdown"},
      {"POST", "/api/power/restart"},
      {"POST", "/api/power/restart_from_pxe"},
      {"POST", "/api/power/restart_from_cd"},
      {"POST", "/api/info"},
      {"POST", "/api/virtual_media/boot"},
      {"POST", "/api/virtual_media/insert"},
      {"POST", "/api/virtual_media/eject"},
      {"POST", "/api/virtual_media/info"},
      {"POST", "/api/health"},
      {"POST", "/api/notify/update_servers"},
      {"POST", "/api/notify/power_state"},
      {"POST", "/api/cache/rescan"},
      {"POST", "/api/netinstall/install"},
      {"POST", "/api/netinstall/status"},
      {"POST", "/api/netinstall/update_status"},
      {"POST", "/api/netdiscard/discard"},
      {"POST", "/api/netdiscard/status"},
      {"POST", "/api/netdiscard/update_status"},
      {"POST", "/api/netcreateimage/create"},
      {"POST", "/api/netcreateimage/status"},
      {"POST", "/api/netcreateimage/update_status"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    net::ServerRequest req;
    req.method = method;
    req.target = req.path = path;
    // The install service pushes its status with its token; every other caller signs.
    const bool token = std::string_view(path) == "/api/netinstall/update_status";
    // The token route gets Authorization alone, without a Date, as a caller with a token would
    // send it.
    const auto headers =
        token ? std::vector<std::pair<std::string, std::string>>{{"Authorization", "install-token"}}
              : SignedHeaders(method, path, kNow);
    for (const auto& [k, v] : headers) req.headers[net::CanonicalHeaderKey(k)].push_back(v);
    // Handlers that decode their body stop here with an answer, and work left for the pool is
    // dropped without being run, so no peer is contacted.
    req.body = kNotJson;
    net::ServerResponse res;
    if (router.DispatchOnIoThread(req, res)) continue;  // left for the pool: a handler's
    // Only the router's 404 and the refusal text are ruled out, not a fixed status, because the
    // handlers do not all treat this body alike.
    EXPECT_NE(res.status, 404) << res.body;
    EXPECT_NE(res.body, kInvalidRequest);
  }
}

}  // namespace
}  // namespace vardel::api
