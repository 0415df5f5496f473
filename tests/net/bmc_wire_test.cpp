// Reading a BMC's answer from the bytes as they come, and the bytes of a request: every
// bound of the BMC transport is checked here, apart from any socket.
#include "net/bmc_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel::net {
namespace {

using State = BmcResponseReader::State;

// The response is filled only when the state is kDone; otherwise it stays empty.
struct Fed {
  State state;
  HttpResponse response;
  std::string why;
  ErrorKind kind = ErrorKind::kOther;
  bool keep_alive = false;
};

// Feeds `wire` in pieces of `step` bytes (0: whole), then the end when `eof`.
Fed Feed(const std::string& wire, size_t step, bool eof, size_t max_body = 1024,
         bool head_only = false) {
  BmcResponseReader reader(max_body, head_only);
  State state = State::kMore;
  // One more than the wire's length makes the loop below run once with everything. An empty wire
  // never enters it, so the reader gets no Put at all, only the end when `eof` is set.
  if (step == 0) step = wire.size() + 1;
  // The loop goes on after kDone, so bytes behind a complete answer still reach the reader: fed
  // byte by byte, that is how it learns of them and gives up keep-alive.
  for (size_t at = 0; at < wire.size() && state != State::kFailed; at += step) {
    state = reader.Put(std::string_view(wire).substr(at, step));
  }
  // An answer already complete or refused keeps its state; only a reader still waiting is told of
  // the end.
  if (eof && state == State::kMore) state = reader.PutEof();
  Fed out{state, {}, reader.Why(), reader.Kind(), reader.KeepAlive()};
  if (state == State::kDone) out.response = reader.Take();
  return out;
}

TEST(BmcResponseReaderTest, AnswersAreReadWholeOrRefusedWithTheirReason) {
  // The padding alone is as long as the limit, so the rest of the head carries it past.
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kBmcHeaderLimit, 'a') + "\r\n\r\n";
  std::string interims;
  // `<=` makes one interim head more than the maximum. No final answer follows, so the count alone
  // must end the reading.
  for (int i = 0; i <= kBmcMaxInterimHeads; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    bool eof;
    State state;
    int status;
    std::string body;
    std::string why;  // part of the reason, for a failure
    ErrorKind kind;
    bool keep_alive;
  };
  // Bodies are held to Feed's default of 1024 bytes: a Content-Length of 2000 is refused on the
  // head alone, and the chunk size 800 is hexadecimal, thus 2048 bytes. In the chunk longer than
  // it said, `cd` stands where the line end belongs. The connection's end completes an answer
  // without a length, but fails one that still owes bytes (5 of 50 came).
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: x\r\n\r\nhello", false,
       State::kDone, 200, "hello", "", ErrorKind::kOther, true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, State::kDone, 200, "abcde", "", ErrorKind::kOther, true},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       false, State::kFailed, 0, "", "malformed chunked encoding", ErrorKind::kDecode, false},
      {"chunk longer than it said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n", false,
       State::kFailed, 0, "", "malformed chunked encoding", ErrorKind::kDecode, false},
      {"endless chunk size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(kBmcHeaderLimit, 'x'),
       false, State::kFailed, 0, "", "larger than", ErrorKind::kDecode, false},
      {"body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", false,
       State::kFailed, 0, "", "response body larger than 1024 bytes", ErrorKind::kDecode, false},
      {"chunked body over the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b'),
       false, State::kFailed, 0, "", "response body larger than 1024 bytes", ErrorKind::kDecode,
       false},
      {"head over the bound", big_head, false, State::kFailed, 0, "", "response head larger than",
       ErrorKind::kDecode, false},
      {"interim heads",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       false, State::kDone, 204, "", "", ErrorKind::kOther, true},
      {"interim heads without end", interims, false, State::kFailed, 0, "", "interim answers",
       ErrorKind::kDecode, false},
      {"body up to the end", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, State::kDone, 200,
       "until close", "", ErrorKind::kOther, false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", true, State::kFailed,
       0, "", "connection closed before the answer was complete", ErrorKind::kRefused, false},
      {"nothing at all", "", true, State::kFailed, 0, "", "Empty reply from server",
       ErrorKind::kRefused, false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::kFailed, 0, "", "malformed response",
       ErrorKind::kDecode, false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false, State::kDone, 200, "", "", ErrorKind::kOther, false},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200", false,
       State::kDone, 200, "x", "", ErrorKind::kOther, false},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time as a BMC that drips its answer sends it.
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step == 0 ? " (whole)" : " (byte by byte)"));
      // Wires over 4096 bytes are fed whole only; the 2048-byte chunk case is below that and is
      // dripped too.
      if (step == 1 && c.wire.size() > 4096) continue;
      const Fed got = Feed(c.wire, step, c.eof);
      ASSERT_EQ(got.state, c.state) << got.why;
      // A failure has no response to compare, so the table's status, body and keep-alive are not
      // looked at.
      if (c.state == State::kFailed) {
        EXPECT_NE(got.why.find(c.why), std::string::npos) << got.why;
        EXPECT_EQ(got.kind, c.kind);
        continue;
      }
      EXPECT_EQ(got.response.status, c.status);
      EXPECT_EQ(got.response.body, c.body);
      EXPECT_EQ(got.keep_alive, c.keep_alive);
    }
  }
}

// A 503 is a complete answer to the reader, not a failure. Two spellings of one name share a key,
// their values in the order they came.
TEST(BmcResponseReaderTest, FieldsAreKeptUnderTheirCanonicalNamesInOrder) {
  const Fed got = Feed(
      "HTTP/1.1 503 Busy\r\nretry-after: 5\r\nSET-COOKIE: a\r\nSet-Cookie: b\r\n"
      "Content-Length: 0\r\n\r\n",
      0, false);
  ASSERT_EQ(got.state, State::kDone);
  EXPECT_EQ(got.response.Header("Retry-After"), "5");
  EXPECT_EQ(got.response.headers.at("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
}

TEST(BmcResponseReaderTest, AHeadAnswerHasNoBodyWhateverItsLengthSays) {
  // The 4000 bytes announced are over the bound of 16, yet a head-only reader neither refuses nor
  // awaits them: the answer is done at the blank line.
  const Fed got = Feed("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", 0, false, 16, true);
  ASSERT_EQ(got.state, State::kDone) << got.why;
  EXPECT_TRUE(got.response.body.empty());
  EXPECT_TRUE(got.keep_alive);
}

TEST(BmcRequestTextTest, TheHeadCarriesTheRequestsFieldsAndNothingThatCouldSplitIt) {
  // The address loses its brackets and the URL its fragment, while the query stays in the target.
  // The Host field below must have the brackets again, or the address's colons would run into the
  // port.
  auto target = ParseBmcTarget("https://[fe80::1]:8443/redfish/v1/Systems?$expand=.#frag");
  ASSERT_FALSE(target.err) << target.err.message();
  EXPECT_TRUE(target.value.https);
  EXPECT_EQ(target.value.host, "fe80::1");
  EXPECT_EQ(target.value.port, 8443);
  EXPECT_EQ(target.value.target, "/redfish/v1/Systems?$expand=.");

  HttpRequest post;
  post.method = "POST";
  post.body = "{}";
  post.headers = {{"Content-Type", "application/json"}, {"X-Auth-Token", "t"}};
  auto text = BmcRequestText(post, target.value);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value,
            "POST /redfish/v1/Systems?$expand=. HTTP/1.1\r\nHost: [fe80::1]:8443\r\n"
            "Content-Type: application/json\r\nX-Auth-Token: t\r\nUser-Agent: vardel-client\r\n"
            "Content-Length: 2\r\n\r\n{}");

  // The caller's Host and User-Agent replace the built ones instead of appearing twice. With no
  // method set the request is a GET, and with no body it has no Content-Length.
  HttpRequest get;
  get.headers = {{"Host", "bmc.example"}, {"User-Agent", "probe"}};
  text = BmcRequestText(get, target.value);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value,
            "GET /redfish/v1/Systems?$expand=. HTTP/1.1\r\nHost: bmc.example\r\n"
            "User-Agent: probe\r\n\r\n");

  // A line break in a name or value would start a field of its own, and `A:B` would be read as a
  // field `A`, so each is an error.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"X-Auth-Token", "t\r\nX-Evil: 1"}, {"X\nY", "v"}, {"", "v"}, {"A:B", "v"}}) {
    HttpRequest req;
    req.headers = {bad};
    EXPECT_TRUE(BmcRequestText(req, target.value).err) << bad.first;
  }
  EXPECT_TRUE(ParseBmcTarget("ftp://h/x").err);
  EXPECT_EQ(ParseBmcTarget("ftp://h/x").err.kind(), ErrorKind::kUnsupported);
  // A space would end the target early in the request line.
  EXPECT_TRUE(ParseBmcTarget("http://h/a b").err);
  // A target must begin with a slash, so one is supplied when the URL has no path, ahead of a
  // query if there is one.
  EXPECT_EQ(ParseBmcTarget("http://10.0.0.1").value.target, "/");
  EXPECT_EQ(ParseBmcTarget("http://10.0.0.1?x=1").value.target, "/?x=1");
}

}  // namespace
}  // namespace vardel::net
