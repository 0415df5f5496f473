#include "logs/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <regex>

#include "base/json.h"
#include "logs/feishu.h"
#include "logs/sentry.h"
#include "support/fake_http_server.h"
#include "support/raw_http_peer.h"
#include "support/test_util.h"

namespace vardel::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vardel::testing::FakeHttpServer;
using vardel::testing::ScriptedAnswer;

template <class... Args>
std::string Build(std::string_view format, const Args&... args) {
  const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
  return FormatLog(format, std::span<const FmtArg>(converted + 1, sizeof...(Args)));
}

TEST(FormatLogTest, Rules) {
  EXPECT_EQ(Build("count", 3), "count 3");
  EXPECT_EQ(Build("disk %s full", "sda"), "disk sda full");
  EXPECT_EQ(Build("100%"), "100%");
  EXPECT_EQ(Build("50%% of %s", "x"), "50% of x %!v(MISSING)");
  EXPECT_EQ(Build("a", 1, "b"), "a 1 b");
  EXPECT_EQ(Build("a %d", 1), "a 1");
  EXPECT_EQ(Build("%v", ::vardel::Error("boom")), "boom");
}

TEST(FormatLogTest, NonTextFormat) {
  FmtArg list = ToFmtArg(std::vector<FmtArg>{ToFmtArg("x")});
  EXPECT_EQ(FormatLogValue(list, {}), "[x]");
  const FmtArg args[] = {ToFmtArg(5)};
  EXPECT_EQ(FormatLogValue(ToFmtArg(7), args), "7 5");
}

// Environment of the facade, restored after each test.
class FacadeTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"REGION", "SENTRYDSN", "FEISHU_HOOK", "FEISHU_TITLE"};
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    ASSERT_FALSE(Init());
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    (void)Init();
  }
};

TEST_F(FacadeTest, HeaderNamesSeverityTimePidAndCaller) {
  ::testing::internal::CaptureStderr();
  int line = __LINE__ + 1;
  Infof("hello %d", 5);
  Errorf("bad %s\n", "thing");
  std::string err = ::testing::internal::GetCapturedStderr();
  char pid[16];
  std::snprintf(pid, sizeof(pid), "%7d", static_cast<int>(getpid()));
  std::string info_re = "I\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " + std::string(pid) +
                        " logs_test\\.cpp:" + std::to_string(line) + "\\] hello 5\n";
  std::string err_re = "E\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} " + std::string(pid) +
                       " logs_test\\.cpp:" + std::to_string(line + 1) + "\\] bad thing\n";
  EXPECT_TRUE(std::regex_match(err, std::regex(info_re + err_re))) << err;
}

// Outside text (an address, a serial number, a BMC's answer) reaches log lines through the
// arguments: whatever it holds, one call writes one line, its control characters escaped.
TEST_F(FacadeTest, ControlCharactersInArgumentsCannotForgeLines) {
  struct Case {
    std::function<void()> log;
    std::string line;  // what follows the header, without the line end
  };
  const Case cases[] = {
      {[] { Infof("Invalid IP address %s", "10.0.0.5\nE1214 00:00:00.000000 1 x.cpp:1] forged"); },
       "Invalid IP address 10.0.0.5\\x0aE1214 00:00:00.000000 1 x.cpp:1] forged"},
      {[] {
         Errorf("Collect self ID for %s got error: %v", "bmc\r\x1b[2K", ::vardel::Error("a\nb"));
       },
       "Collect self ID for bmc\\x0d\\x1b[2K got error: a\\x0ab"},
      {[] { Infof("Server %s power state %v", "SN\t1", std::string("On\x7f")); },
       "Server SN\\x091 power state On\\x7f"},
      {[] { Error("serial", "SN\n1"); }, "serialSN\\x0a1"},
      {[] { RawInfof("Get server %s net install status [%s]", "SN1", "Pending\n"); },
       "Get server SN1 net install status [Pending\\x0a]"},
      // The line end of a format is the line's own end; text that is not ASCII stays.
      {[] { Errorf("Update install status [%s] done\n", "完成"); },
       "Update install status [完成] done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ::testing::internal::CaptureStderr();
    c.log();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 0) << out;
    EXPECT_THAT(out, ::testing::EndsWith("] " + c.line + "\n"));
  }
}

TEST_F(FacadeTest, PrintStyleError) {
  ::testing::internal::CaptureStderr();
  Error("x", 1, 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] x1 2\n"));
}

TEST_F(FacadeTest, AlertsReachSentryAndFeishu) {
  FakeHttpServer peer;
  peer.SetDefault("POST", "/hook", ScriptedAnswer::Json(200, R"({"code":0,"msg":"ok"})"));
  peer.SetDefault("POST", "/api/42/store/", ScriptedAnswer::Json(200, "{}"));
  std::string port = std::to_string(peer.port());
  setenv("REGION", "r1", 1);
  setenv("SENTRYDSN", ("http://pubkey@127.0.0.1:" + port + "/42").c_str(), 1);
  setenv("FEISHU_HOOK", (peer.url() + "/hook").c_str(), 1);
  setenv("FEISHU_TITLE", "Agent <alerts>", 1);
  ASSERT_FALSE(Init());

  ::testing::internal::CaptureStderr();
  Infof("only info");
  Errorf("a %d", 1);
  Error("x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] a 1\n"));
  ASSERT_TRUE(peer.WaitForRequests(4, std::chrono::seconds(10)));

  auto hooks = peer.Requests("POST", "/hook");
  ASSERT_EQ(hooks.size(), 2u);  // one sender posts the cards in the order of the lines
  EXPECT_EQ(hooks[0].Header("Content-Type"), "");
  EXPECT_EQ(hooks[0].Header("User-Agent"), "vardel-client");
  auto [card, perr] = JsonParse(hooks[0].body);
  ASSERT_FALSE(perr);
  EXPECT_EQ(card["msg_type"], "interactive");
  EXPECT_EQ(card["card"]["header"]["title"]["content"], "Agent <alerts>");
  EXPECT_THAT(hooks[0].body, HasSubstr("Agent \\u003calerts\\u003e"));
  const auto& elements = card["card"]["elements"];
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[1]["text"]["content"], "**日志级别: ** ERROR");
  EXPECT_EQ(elements[2]["text"]["content"], "**集群名称: ** r1");
  EXPECT_EQ(elements[4]["text"]["content"],
            "**消息内容: **\n&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;a 1");
  auto [card2, perr2] = JsonParse(hooks[1].body);
  ASSERT_FALSE(perr2);
  EXPECT_THAT(card2["card"]["elements"][4]["text"]["content"].get<std::string>(),
              ::testing::EndsWith(";[x]"));

  auto events = peer.Requests("POST", "/api/42/store/");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0].Header("X-Sentry-Auth"), HasSubstr("sentry_key=pubkey"));
  std::vector<std::string> messages;
  for (const auto& e : events) {
    auto [ev, eerr] = JsonParse(e.body);
    ASSERT_FALSE(eerr);
    EXPECT_EQ(ev["level"], "error");
    messages.push_back(ev["message"]);
  }
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("Region: (r1), a 1", "Region: (r1), [x]"));
}

TEST_F(FacadeTest, WithoutRegionTheMessagesHaveNoPrefix) {
  FakeHttpServer peer;
  peer.SetDefault("POST", "/hook", ScriptedAnswer::Json(200, R"({"code":0})"));
  setenv("SENTRYDSN", ("http://k@127.0.0.1:" + std::to_string(peer.port()) + "/7").c_str(), 1);
  setenv("FEISHU_HOOK", (peer.url() + "/hook").c_str(), 1);
  ASSERT_FALSE(Init());
  ::testing::internal::CaptureStderr();
  Errorf("plain");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(peer.WaitForRequests(2, std::chrono::seconds(10)));
  auto events = peer.Requests("POST", "/api/7/store/");
  ASSERT_EQ(events.size(), 1u);
  auto [ev, err] = JsonParse(events[0].body);
  ASSERT_FALSE(err);
  EXPECT_EQ(ev["message"], "plain");
  auto [card, cerr] = JsonParse(peer.Requests("POST", "/hook")[0].body);
  ASSERT_FALSE(cerr);
  EXPECT_EQ(card["card"]["elements"][2]["text"]["content"], "**集群名称: ** ");
}

TEST(FeishuClientTest, FailuresAreReportedOnStandardOutput) {
  struct Case {
    ScriptedAnswer answer;
    std::string want;  // "" = nothing reported
  };
  std::vector<Case> cases = {
      {ScriptedAnswer::Json(200, R"({"code":0})"), ""},
      {ScriptedAnswer::Json(500, R"({"code":0})"), ""},
      {ScriptedAnswer::Json(200, R"({"code":19001,"msg":"bad"})"),
       R"(push to feishu response error.{"code":19001,"msg":"bad"})"},
      {ScriptedAnswer::Text(200, "not json"), "parse response error.invalid character 'o'"},
      {ScriptedAnswer::Json(200, R"({"code":"0"})"), "parse response error.json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    FakeHttpServer peer;
    peer.Enqueue("POST", "/hook", c.answer);
    FeishuClient client(peer.url() + "/hook");
    ::testing::internal::CaptureStdout();
    client.Push(FeishuCardFields{"t", "2024-03-05 07:08:09", "error", "", "h", "m"});
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.want.empty()) {
      EXPECT_EQ(out, "") << c.answer.body;
    } else {
      EXPECT_THAT(out, HasSubstr(c.want));
    }
  }
}

TEST(FeishuClientTest, AnswerMembersOfTheWrongTypeAreNamed) {
  // Every member the answer is read for, each of the wrong type; "data" takes anything.
  struct Case {
    std::string body;
    std::string want;  // "" = nothing reported
  };
  const std::vector<Case> cases = {
      {R"({"StatusCode":0,"StatusMessage":"ok","code":0,"data":[1,{"a":null}],"msg":"x"})", ""},
      {R"({"statuscode":"0"})",
       "parse response error.json: cannot unmarshal string into field FeishuResponse.StatusCode "
       "of type int64\n"},
      {R"({"StatusMessage":1,"code":"0"})",
       "parse response error.json: cannot unmarshal number into field "
       "FeishuResponse.StatusMessage of type string\n"},
      {R"({"CODE":1.5})",
       "parse response error.json: cannot unmarshal number 1.5 into field FeishuResponse.code of "
       "type int64\n"},
      {R"({"msg":{}})",
       "parse response error.json: cannot unmarshal object into field FeishuResponse.msg of type "
       "string\n"},
      {"[]",
       "parse response error.json: cannot unmarshal array into value of type FeishuResponse\n"},
      {R"({"Code":2})", "push to feishu response error.{\"Code\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHttpServer peer;
    peer.Enqueue("POST", "/hook", ScriptedAnswer::Json(200, c.body));
    FeishuClient client(peer.url() + "/hook");
    ::testing::internal::CaptureStdout();
    client.Push(FeishuCardFields{"t", "2024-03-05 07:08:09", "error", "", "h", "m"});
    std::string out = ::testing::internal::GetCapturedStdout();
    // The line starts with a time stamp and a level; the text after them is the point.
    if (c.want.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, ::testing::EndsWith(c.want));
    }
  }
}

// The webhook's path is its secret: failure lines show the scheme and host only.
TEST(FeishuClientTest, UnreachableHookReportsThePushFailureWithoutTheSecret) {
  FeishuClient client("http://127.0.0.1:1/open-apis/bot/v2/hook/s3cr3t-token",
                      std::chrono::seconds(5));
  ::testing::internal::CaptureStdout();
  client.Push(FeishuCardFields{"t", "x", "error", "", "h", "m"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("push to feishu http://127.0.0.1:1  message {"));
  EXPECT_THAT(out, HasSubstr("error.Post \"http://127.0.0.1:1\": "));
  EXPECT_THAT(out, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(out, Not(HasSubstr("/hook")));
}

TEST(FeishuClientTest, RedactedEndpoint) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/abc", "https://open.feishu.cn"},
      {"http://127.0.0.1:8080/hook?x=1", "http://127.0.0.1:8080"},
      {"https://user:pw@example.com/hook", "https://example.com"},
      {"https://example.com?token=abc", "https://example.com"},
      {"https://[::1]:9/x", "https://[::1]:9"},
      {"open.feishu.cn/hook/abc", "[hidden]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedEndpoint(c.url), c.shown) << c.url;
}

// A webhook that never answers holds up no caller of the facade.
TEST_F(FacadeTest, UnansweredWebhookDoesNotBlockTheCaller) {
  auto peer = std::make_unique<FakeHttpServer>();
  ScriptedAnswer never = ScriptedAnswer::Json(200, R"({"code":0})");
  never.delay = std::chrono::hours(1);
  peer->SetDefault("POST", "/hook", never);
  setenv("FEISHU_HOOK", (peer->url() + "/hook").c_str(), 1);
  ASSERT_FALSE(Init());
  ::testing::internal::CaptureStderr();
  auto logged = std::async(std::launch::async, [] {
    Errorf("first");
    Errorf("second");
  });
  bool returned = logged.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(peer->WaitForRequests(1, std::chrono::seconds(10)));  // the card is on its way

  // The peer goes away, so the sender fails fast and the sinks can be replaced.
  ::testing::internal::CaptureStdout();
  peer.reset();
  unsetenv("FEISHU_HOOK");
  ASSERT_FALSE(Init());
  logged.wait();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("push to feishu http://127.0.0.1:"));
}

// A flood of one alert (here a thousand times the same line) is folded before the sinks'
// queues, so the different alert after it still reaches both sinks, right behind the first
// of the flood; the repeats come later as one summary.
TEST_F(FacadeTest, FloodOfOneAlertDoesNotCrowdOutAnother) {
  FakeHttpServer peer;
  peer.SetDefault("POST", "/hook", ScriptedAnswer::Json(200, R"({"code":0})"));
  peer.SetDefault("POST", "/api/9/store/", ScriptedAnswer::Json(200, "{}"));
  setenv("SENTRYDSN", ("http://k@127.0.0.1:" + std::to_string(peer.port()) + "/9").c_str(), 1);
  setenv("FEISHU_HOOK", (peer.url() + "/hook").c_str(), 1);
  ASSERT_FALSE(Init());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();  // lines about dropped alerts, if any
  for (int i = 0; i < 1000; ++i) Errorf("Upgrade websocket got error: %v", "bad handshake");
  Errorf("Collect physical server %s power state got error: %v", "node7", "timeout");
  ::testing::internal::GetCapturedStderr();
  bool four = peer.WaitForRequests(4, std::chrono::seconds(10));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(four);

  std::vector<std::string> cards;
  for (const auto& r : peer.Requests("POST", "/hook")) {
    auto [card, err] = JsonParse(r.body);
    ASSERT_FALSE(err);
    std::string content = card["card"]["elements"][4]["text"]["content"];
    cards.push_back(content.substr(content.rfind(';') + 1));
  }
  EXPECT_EQ(cards, (std::vector<std::string>{
                       "Upgrade websocket got error: bad handshake",
                       "Collect physical server node7 power state got error: timeout"}));
  std::vector<std::string> events;
  for (const auto& r : peer.Requests("POST", "/api/9/store/")) {
    auto [ev, err] = JsonParse(r.body);
    ASSERT_FALSE(err);
    events.push_back(ev["message"]);
  }
  EXPECT_EQ(events, cards);
}

// While the webhook is stuck, cards beyond the queue's room are dropped and counted.
TEST(FeishuClientTest, FullQueueDropsAndCounts) {
  std::unique_ptr<FeishuClient> client;
  FakeHttpServer peer;  // destroyed first: the stuck answer is cut short
  ScriptedAnswer never = ScriptedAnswer::Json(200, R"({"code":0})");
  never.delay = std::chrono::hours(1);
  peer.SetDefault("POST", "/hook", never);
  client = std::make_unique<FeishuClient>(peer.url() + "/hook", std::chrono::seconds(5), 2);
  FeishuCardFields card{"t", "x", "error", "", "h", "m"};
  client->Send(card);
  ASSERT_TRUE(peer.WaitForRequests(1, std::chrono::seconds(10)));  // the sender is stuck
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) client->Send(card);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("drop feishu alert: 2 queued already, 1 dropped so far"));
  EXPECT_THAT(out, HasSubstr("drop feishu alert: 2 queued already, 2 dropped so far"));
  EXPECT_THAT(out, Not(HasSubstr("3 dropped")));
}

TEST(FeishuClientTest, AnswerBodyCutShortIsAReadError) {
  testing::RawHttpPeer peer(
      [](const std::string&) { return testing::TruncatedAnswer(200, R"({"code":)"); });
  FeishuClient client(peer.url() + "/hook", std::chrono::seconds(5));
  ::testing::internal::CaptureStdout();
  client.Push(FeishuCardFields{"t", "x", "error", "", "h", "m"});
  std::string out = ::testing::internal::GetCapturedStdout();
  // The webhook's path is its secret: the line shows scheme and host only.
  EXPECT_THAT(out, HasSubstr("read response error.Post \"" + peer.url() + "\": "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("/hook")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("push to feishu")));
  EXPECT_EQ(peer.RequestLines(), std::vector<std::string>{"POST /hook HTTP/1.1"});
}

TEST(FeishuCardTest, ExactDocument) {
  std::string card =
      FeishuCard(FeishuCardFields{"T&T", "2024-03-05 07:08:09", "error", "cn-north", "h1", "m"});
  EXPECT_EQ(
      card,
      R"({"card":{"config":{"enable_forward":true,"wide_screen_mode":true},"elements":[)"
      R"({"tag":"div","text":{"content":"**消息时间: ** 2024-03-05 07:08:09","tag":"lark_md"}},)"
      R"({"tag":"div","text":{"content":"**日志级别: ** ERROR","tag":"lark_md"}},)"
      R"({"tag":"div","text":{"content":"**集群名称: ** cn-north","tag":"lark_md"}},)"
      R"({"tag":"div","text":{"content":"**主机名称: ** h1","tag":"lark_md"}},)"
      R"({"tag":"div","text":{"content":"**消息内容: **\n\u0026nbsp;\u0026nbsp;\u0026nbsp;)"
      R"(\u0026nbsp;\u0026nbsp;\u0026nbsp;\u0026nbsp;\u0026nbsp;m","tag":"lark_md"}}],)"
      R"("header":{"title":{"content":"T\u0026T","tag":"plain_text"}}},"msg_type":"interactive"})");
}

TEST(SentryDsnTest, Parsing) {
  struct Case {
    std::string dsn;
    std::string store;  // "" = must fail
  };
  std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.com/123", "https://o1.ingest.example.com/api/123/store/"},
      {"http://abc:sec@host:9000/sub/path/77", "http://host:9000/sub/path/api/77/store/"},
      {"https://abc@host/123/", "https://host/api/123/store/"},
      {"not a dsn", ""},
      {"ftp://abc@host/1", ""},
      {"https://host/1", ""},
      {"https://abc@host", ""},
      {"https://abc@host:xx/1", ""},
      {"https://abc@/1", ""},
  };
  for (const auto& c : cases) {
    auto [dsn, err] = ParseSentryDsn(c.dsn);
    if (c.store.empty()) {
      EXPECT_TRUE(err) << c.dsn;
    } else {
      ASSERT_FALSE(err) << c.dsn << ": " << err.message();
      EXPECT_EQ(dsn.StoreURL(), c.store);
    }
  }
}

TEST(StartupTest, MalformedSentryDsnEndsTheProcessBeforeOptions) {
  vardel::testing::CommandOptions opts;
  opts.env = {{"SENTRYDSN", "garbage"}};
  auto r = vardel::testing::RunCommand(VARDEL_AGENT_BIN, {"-not-an-option"}, opts);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_THAT(r.err, HasSubstr("DsnParseError"));
  EXPECT_THAT(r.err, Not(HasSubstr("not-an-option")));
}

}  // namespace
}  // namespace vardel::logs
