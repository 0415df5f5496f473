#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_helpers.h"
#include "net/http_server.h"

namespace vardel::net {
namespace {

using namespace http_test;

TEST(RouterTest, DispatchTable) {
  auto router = SampleRouter();
  struct Case {
    std::string method, path, authorization;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", "", 200, R"({"Status":"OK"})"},
      {"GET", "/nope", "", 404, "404 page not found"},
      {"POST", "/health", "", 404, "404 page not found"},  // known path, wrong method
      {"GET", "/health/", "", 404, "404 page not found"},  // exact match only
      {"POST", "/api/power/on", "", 400, R"({"Message":"Invalid request"})"},  // gate stops
      {"POST", "/api/power/on", "let-me-in", 200, "powered"},                  // gate passes
      {"GET", "/api/power/on", "let-me-in", 404, "404 page not found"},
      {"GET", "/panic", "", 500, "500 Internal Server Error"},  // recovered, partial dropped
  };
  for (const auto& c : cases) {
    ServerRequest request;
    request.method = c.method;
    request.path = c.path;
    if (!c.authorization.empty()) request.headers["Authorization"] = {c.authorization};
    ServerResponse response;
    router->Dispatch(request, response);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(response.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(router->Routes(), (std::vector<std::string>{"GET /health", "GET /echo", "POST /echo",
                                                        "GET /panic", "POST /api/power/on"}));
}

TEST(RouterTest, GroupMiddlewaresRunInOrderBeforeHandler) {
  Router router;
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name, bool pass) {
    return [&trace, name, pass](const ServerRequest&, ServerResponse& r) {
      trace.push_back(name);
      if (!pass) r.SetText(403, "stopped by " + name);
      return pass;
    };
  };
  auto outer = router.Group("/a/", mark("outer", true));
  outer.Handle("GET", "open",
               [&](const ServerRequest&, ServerResponse&) { trace.push_back("h1"); });
  outer.Group("/b", mark("inner", false))
      .Handle("GET", "/shut",
              [&](const ServerRequest&, ServerResponse&) { trace.push_back("h2"); });
  ServerRequest request;
  ServerResponse response;
  request.method = "GET";
  request.path = "/a/open";
  router.Dispatch(request, response);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "h1"}));

  trace.clear();
  response = ServerResponse();
  request.path = "/a/b/shut";
  router.Dispatch(request, response);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, "stopped by inner");
}

// Which part of a request runs where: everything up to a kIoThread handler on the calling
// (I/O) thread; a kPool handler, a handler's continuation and a catch-all 404 are left over
// for the pool. A refusal by a middleware leaves nothing for the pool.
TEST(RouterTest, DispatchOnIoThreadLeavesOnlyBlockingWorkForThePool) {
  std::vector<std::string> trace;
  auto record = [&trace](std::string name) {
    return [&trace, name](const ServerRequest&, ServerResponse& r) {
      trace.push_back(name);
      r.SetText(200, name);
    };
  };
  Router router;
  router.Handle("GET", "/fast", record("fast"), RunOn::kIoThread);
  router.Handle("GET", "/slow", record("slow"));
  router.Handle(
      "GET", "/split",
      [&trace](const ServerRequest& q, ServerResponse& r) {
        trace.push_back("split");
        if (q.QueryValue("cached") == "1") {
          r.SetText(200, "from memory");
          return;
        }
        r.continue_on_pool = [&trace](ServerResponse& rr) {
          trace.push_back("split rest");
          rr.SetText(200, "from the BMC");
        };
      },
      RunOn::kIoThread);
  router.Handle(
      "GET", "/throws",
      [](const ServerRequest&, ServerResponse&) { throw std::runtime_error("x"); },
      RunOn::kIoThread);
  auto gated = router.Group("/api", [&trace](const ServerRequest& q, ServerResponse& r) {
    trace.push_back("gate");
    if (q.Header("Authorization") == "ok") return true;
    r.SetText(403, "refused");
    return false;
  });
  gated.Handle("POST", "/act", record("act"));

  struct Case {
    const char* target;
    std::string method = "GET";
    std::string authorization;
    std::vector<std::string> inline_trace;  // what ran before the pool
    bool pool_work;
    std::vector<std::string> full_trace;
    int status;
    std::string body;
  } cases[] = {
      {"/fast", "GET", "", {"fast"}, false, {"fast"}, 200, "fast"},
      {"/slow", "GET", "", {}, true, {"slow"}, 200, "slow"},
      {"/split?cached=1", "GET", "", {"split"}, false, {"split"}, 200, "from memory"},
      {"/split", "GET", "", {"split"}, true, {"split", "split rest"}, 200, "from the BMC"},
      {"/throws", "GET", "", {}, false, {}, 500, "500 Internal Server Error"},
      {"/nope", "GET", "", {}, false, {}, 404, "404 page not found"},
      {"/api/act", "POST", "", {"gate"}, false, {"gate"}, 403, "refused"},
      {"/api/act", "POST", "ok", {"gate"}, true, {"gate", "act"}, 200, "act"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.authorization);
    ServerRequest request;
    request.method = c.method;
    std::string target = c.target;
    request.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) request.query = target.substr(target.find('?') + 1);
    if (!c.authorization.empty()) request.headers["Authorization"] = {c.authorization};
    trace.clear();
    ServerResponse response;
    Router::PoolWork rest = router.DispatchOnIoThread(request, response);
    EXPECT_EQ(trace, c.inline_trace);
    EXPECT_EQ(static_cast<bool>(rest), c.pool_work);
    EXPECT_FALSE(response.continue_on_pool);  // taken over by the returned work
    if (rest) Router::FinishOnPool(rest, request, response);
    EXPECT_EQ(trace, c.full_trace);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  // A catch-all handler may block: it is pool work.
  router.SetNotFound(record("catch-all"));
  ServerRequest request;
  request.method = "GET";
  request.path = "/nope";
  ServerResponse response;
  trace.clear();
  Router::PoolWork rest = router.DispatchOnIoThread(request, response);
  EXPECT_TRUE(trace.empty());
  ASSERT_TRUE(rest);
  Router::FinishOnPool(rest, request, response);
  EXPECT_EQ(response.body, "catch-all");
}

TEST(ServerRequestTest, QueryAndHeaderHelpers) {
  ServerRequest request;
  request.query = "token=a%2Bb&empty=&host=10.0.0.1&sp=x+y&token=second&flag";
  request.headers["X-Probe"] = {"one", "two"};
  EXPECT_EQ(request.QueryValue("token"), "a+b");  // first value, decoded
  EXPECT_EQ(request.QueryValue("sp"), "x y");
  EXPECT_EQ(request.QueryValue("missing"), "");
  EXPECT_TRUE(request.HasQuery("empty"));
  EXPECT_TRUE(request.HasQuery("flag"));
  EXPECT_FALSE(request.HasQuery("missing"));
  EXPECT_EQ(request.Header("x-probe"), "one");

  bool ok = false;
  EXPECT_EQ(DecodeRequestPath("/a%20b/c", &ok), "/a b/c");
  EXPECT_TRUE(ok);
  DecodeRequestPath("/bad%zz", &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace vardel::net
