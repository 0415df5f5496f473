/*
 * Starts a scripted HTTP server in each test, sends it real requests at its URL and compares the
 * outcome with the script. The plain test sends its requests one after another, as both the queued
 * answers and the order of the records depend on that. The delay test sends from a second thread,
 * since its request must still be pending when the server is destroyed. The TLS test connects with
 * the server's own certificates.
 */
#include "support/fake_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "http_test_helpers.h"
#include "net/http_client.h"

namespace vardel::net {
namespace {

using namespace http_test;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::ScriptedAnswer;

TEST(FakeHttpServerTest, AnswersFromScriptsAndRecords) {
  FakeHttpServer fake;
  fake.Enqueue("POST", "/api/x", ScriptedAnswer::Json(201, R"({"n":1})"));
  fake.Enqueue("POST", "/api/x", ScriptedAnswer::Text(500, "second"));
  fake.SetDefault("POST", "/api/x", ScriptedAnswer::Text(200, "default"));
  fake.SetResponder("GET", "/dyn", [](const testing::RecordedRequest& r) {
    return ScriptedAnswer::Text(200, "got " + r.QueryValue("v"));
  });

  // The two queued answers go out first, once each, then the default as often as asked. A GET of
  // the same path is a 404, since the method counts too and no fallback is set yet.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/x", 201, R"({"n":1})"},        {"POST", "/api/x", 500, "second"},
      {"POST", "/api/x", 200, "default"},           {"POST", "/api/x", 200, "default"},
      {"GET", "/api/x", 404, "404 page not found"}, {"GET", "/dyn?v=7", 200, "got 7"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Fetch(c.method, fake.url() + c.path, "payload", {{"X-Probe", "p"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  fake.SetFallback(ScriptedAnswer::Text(418, "teapot"));
  EXPECT_EQ(Fetch("GET", fake.url() + "/other").status, 418);

  // Six requests from the table and one to the fallback make seven.
  ASSERT_TRUE(fake.WaitForRequests(7, kWait));
  auto posts = fake.Requests("POST", "/api/x");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].body, "payload");
  EXPECT_EQ(posts[0].Header("x-probe"), "p");
  EXPECT_EQ(fake.Requests()[5].query, "v=7");
  fake.ClearRequests();
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_FALSE(fake.WaitForRequests(1, 10ms));
}

TEST(FakeHttpServerTest, DelayedAnswerIsRecordedFirstAndCutShortOnDestruction) {
  // Declared before the server so that it outlives it: the destructor of a future from std::async
  // waits for its task.
  std::future<Result<HttpResponse>> pending;
  {
    FakeHttpServer fake;
    ScriptedAnswer late = ScriptedAnswer::Text(200, "late");
    late.delay = 1h;
    fake.SetDefault("GET", "/slow", late);
    std::string url = fake.url() + "/slow";
    pending = std::async(std::launch::async, [url] {
      HttpClientOptions options;
      options.timeout = kWait;
      HttpClient client(options);
      HttpRequest request;
      request.url = url;
      return client.Do(request);
    });
    // The request is on record while its answer is an hour away, so it is still unanswered when
    // the server goes.
    ASSERT_TRUE(fake.WaitForRequests(1, kWait));
  }  // destruction must not wait for the hour
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
}

TEST(FakeHttpServerTest, HttpsWithGeneratedCertificates) {
  FakeHttpServerOptions options;
  options.tls = true;
  options.require_client_cert = true;
  FakeHttpServer fake(options);
  fake.SetDefault("GET", "/health", ScriptedAnswer::Text(200, "ok"));
  ASSERT_EQ(fake.url().substr(0, 8), "https://");
  CurlResult r = CurlGet(fake.url() + "/health", fake.certs().ca_cert, fake.certs().client_cert,
                         fake.certs().client_key);
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "ok");
  // The CA is still given, so the missing client certificate is the only difference from the call
  // that succeeded.
  EXPECT_NE(CurlGet(fake.url() + "/health", fake.certs().ca_cert).code, CURLE_OK);
}

}  // namespace
}  // namespace vardel::net
