// Image URLs before they reach a BMC: how they are read, where they may lead, and the HEAD
// from the agent's host against a loopback image server.

#include "api/image_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/vnc_proxy.h"
#include "support/fake_http_server.h"

namespace vardel::api {
namespace {

using vardel::testing::FakeHttpServer;
using vardel::testing::ScriptedAnswer;

TEST(ImageUrlTest, ReadsHttpUrlsAndMovesCredentialsOut) {
  struct Case {
    std::string text;
    std::string url, host, port, username, password;
  };
  const Case cases[] = {
      {"http://images.example/boot.iso", "http://images.example/boot.iso", "images.example", "80",
       "", ""},
      {"HTTPS://images.example:8443/a/b.iso?x=1", "https://images.example:8443/a/b.iso?x=1",
       "images.example", "8443", "", ""},
      {"https://[fd00::5]/boot.iso", "https://[fd00::5]/boot.iso", "fd00::5", "443", "", ""},
      {"http://deploy:s%40cr%3At@10.1.2.3/boot.iso", "http://10.1.2.3/boot.iso", "10.1.2.3", "80",
       "deploy", "s@cr:t"},
      // A raw '@' in the password: the last one ends the user information.
      {"http://u:p@ss@10.1.2.3:81", "http://10.1.2.3:81", "10.1.2.3", "81", "u", "p@ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [url, err] = ParseImageUrl(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(url.url, c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.username, c.username);
    EXPECT_EQ(url.password, c.password);
  }
}

TEST(ImageUrlTest, RefusesWhatIsNotAnHttpImageUrl) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {"", "no image URL"},
      {"ftp://images.example/boot.iso", "scheme ftp is not http or https"},
      {"nfs://10.0.0.1:/export/boot.iso", "scheme nfs"},
      {"/boot.iso", "not an http(s) URL"},
      {"http:///boot.iso", "no host"},
      {"http://images.example:0/a", "port is invalid"},
      {"http://images.example:65536/a", "port is invalid"},
      {"http://images.example:8x/a", "port is invalid"},
      {"http://ima ges.example/a", "spaces or control characters"},
      {"http://images.example/a\nHost: evil", "spaces or control characters"},
      {"http://[fd00::5/a", "host is malformed"},
      {"http://u:%zz@images.example/a", "credentials are badly encoded"},
      {"http://images.example/" + std::string(64 * 1024, 'a'), "bytes, more than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto [url, err] = ParseImageUrl(c.text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    EXPECT_LT(err.message().size(), 200u);
  }
  // The credentials are not repeated in the error.
  auto [url, err] = ParseImageUrl("gopher://deploy:hunter2@images.example/a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
}

TEST(ImageUrlTest, TargetsAreCheckedAsTheConsoleRelaysAre) {
  const VncTargetPolicy none = MakeVncTargetPolicy({}, {"0.0.0.0:7443"});
  const VncTargetPolicy allowed =
      MakeVncTargetPolicy({"169.254.0.0/16", "127.0.0.0/8"}, {"0.0.0.0:7443", "127.0.0.1:9464"});
  struct Case {
    std::string url;
    const VncTargetPolicy& policy;
    std::string refused;  // "" when allowed
  };
  const Case cases[] = {
      {"http://10.1.2.3/boot.iso", none, ""},
      {"http://169.254.169.254/latest", none, "link-local"},
      {"http://[fe80::1]/boot.iso", none, "link-local"},
      {"http://169.254.169.254/latest", allowed, ""},
      {"http://127.0.0.1:8080/boot.iso", none, "loopback"},
      {"http://127.0.0.1:8080/boot.iso", allowed, ""},
      {"http://0.0.0.0:7443/boot.iso", allowed, "own listener"},
      {"https://127.0.0.1:7443/boot.iso", allowed, "own listener"},
      {"http://127.0.0.1:9464/metrics", allowed, "own listener"},
      {"http://[::ffff:169.254.1.1]/boot.iso", none, "link-local"},
      {"http://224.0.0.1/boot.iso", none, "multicast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [url, bad] = ParseImageUrl(c.url);
    ASSERT_FALSE(bad) << bad.message();
    Error err = CheckImageTarget(url, c.policy);
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.refused), std::string::npos) << err.message();
    }
  }
}

TEST(ImageUrlTest, HeadFromTheAgentsHost) {
  FakeHttpServer images;
  const std::string base = images.url();
  images.SetDefault("HEAD", "/ok.iso", ScriptedAnswer::Text(200, ""));
  images.SetDefault("HEAD", "/gone.iso", ScriptedAnswer::Text(404, ""));
  images.SetDefault("HEAD", "/nohead.iso", ScriptedAnswer::Text(405, ""));
  images.SetDefault("HEAD", "/private.iso", ScriptedAnswer::Text(401, ""));
  images.SetDefault("HEAD", "/broken.iso", ScriptedAnswer::Text(500, ""));
  images.SetDefault("HEAD", "/moved.iso", {302, {{"Location", "/ok.iso"}}, ""});
  images.SetDefault("HEAD", "/relative/a.iso", {301, {{"Location", "../ok.iso"}}, ""});
  images.SetDefault("HEAD", "/loop.iso", {302, {{"Location", base + "/loop.iso"}}, ""});
  images.SetDefault("HEAD", "/to-metadata.iso",
                    {302, {{"Location", "http://169.254.169.254/latest"}}, ""});
  images.SetDefault("HEAD", "/nowhere.iso", {302, {}, ""});
  const VncTargetPolicy policy = MakeVncTargetPolicy({"127.0.0.0/8"}, {});

  // A port nothing listens on: bound, then let go.
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.url();
  }
  struct Case {
    std::string url;
    bool credentials;
    std::string error_part;  // "" when it answers
    size_t heads;            // HEADs the image server saw
  };
  const Case cases[] = {
      {base + "/ok.iso", false, "", 1},
      {base + "/nohead.iso", false, "", 1},
      {base + "/private.iso", true, "", 1},
      {base + "/moved.iso", false, "", 2},
      {base + "/relative/a.iso", false, "", 2},
      {base + "/gone.iso", false, "with 404", 1},
      {base + "/private.iso", false, "with 401", 1},
      {base + "/broken.iso", false, "with 500", 1},
      {base + "/loop.iso", false, "redirects more than 3 times", 4},
      {base + "/to-metadata.iso", false, "link-local", 1},
      {base + "/nowhere.iso", false, "without a Location", 1},
      {closed + "/ok.iso", false, "does not answer a HEAD from the agent", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    images.ClearRequests();
    auto [url, bad] = ParseImageUrl(c.url);
    ASSERT_FALSE(bad);
    ImageProbeOptions options;
    options.timeout = std::chrono::seconds(5);
    options.has_credentials = c.credentials;
    Error err = ProbeImage(url, policy, options);
    if (c.error_part.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    }
    const auto seen = images.Requests();
    EXPECT_EQ(seen.size(), c.heads);
    for (const auto& r : seen) {
      EXPECT_EQ(r.method, "HEAD");
      EXPECT_EQ(r.Header("Authorization"), "");  // the agent never sends the image's login
    }
  }
}

}  // namespace
}  // namespace vardel::api
