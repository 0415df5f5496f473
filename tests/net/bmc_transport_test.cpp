// The BMC transport against loopback peers: kept-alive connections, the peer's ceiling of
// two, and the peers that misbehave (drip their answer, never answer, close kept
// connections, send answers over the bounds).
#include "net/bmc_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/bmc_wire.h"
#include "net/http_loop.h"
#include "support/held_http_peer.h"
#include "support/loopback.h"
#include "support/raw_http_peer.h"

namespace vardel::net {
namespace {

using std::chrono::milliseconds;

HttpRequest Get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return req;
}

// Only the time-out varies between tests here; a test that needs another bound, such as
// max_body_bytes or first_in_line, sets it on the returned copy.
HttpClientOptions WithTimeout(milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.verify_peer = false;
  return options;
}

// Accepts connections and answers each request with a head promising 1000 bytes, then one
// byte every `every` for as long as the client listens.
class DripPeer {
 public:
  // The socket listens before the thread starts, so url() is valid as soon as the constructor
  // returns and a client may connect before Serve first polls.
  explicit DripPeer(milliseconds every) : every_(every) {
    fd_ = testing::ListenLoopback();
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag is set first so that Serve leaves its loops, the shutdown wakes a
  // poll on the listener, and the descriptor is closed only after the join, so the thread never
  // polls a number that has been reused.
  ~DripPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(testing::LocalPort(fd_)); }

 private:
  // Serves one client at a time. Both loops check stop_, so the destructor's join waits for about
  // one poll or one drip at most, not for the rest of an answer.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // What arrives is ignored, as the answer is the same for any request; the read only holds
      // the head back until the client has sent something.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
      // MSG_NOSIGNAL turns a client that has hung up into a failed send, which ends the drip; a
      // SIGPIPE would end the whole test process.
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      // The bound matches the promised Content-Length. At 20 ms a byte the full answer would take
      // at least 1000 * 20 ms = 20 s.
      for (int i = 0; open && !stop_ && i < 1000; ++i) {
        std::this_thread::sleep_for(every_);  // the pace of the answer, not a wait for the test
        open = ::send(c, "x", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(c);
    }
  }
  milliseconds every_;
  int fd_ = -1;
  // Written by the destroying thread while Serve reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BmcTransportTest, ReadingsShareOneKeptAliveConnection) {
  // The body echoes the path, so an answer handed to the wrong request on the shared connection
  // would show up in the comparison.
  testing::HeldHttpPeer peer([](const std::string& path) { return "{\"p\":\"" + path + "\"}"; });
  BmcTransport transport(1);
  for (int i = 0; i < 5; ++i) {
    auto [res, err] = transport.Do(Get(peer.url() + "/now/" + std::to_string(i)),
                                   WithTimeout(milliseconds(5000)));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"p\":\"/now/" + std::to_string(i) + "\"}");
  }
  // Do returns only with the answer, so the five requests never overlap and one connection can
  // carry them all.
  EXPECT_EQ(peer.Accepted(), 1u);
  // A request that asks for a fresh connection gets one, and the old one is let go.
  HttpRequest fresh = Get(peer.url() + "/now/fresh");
  // The count of accepted connections then goes from 1 to 2, although a kept connection to the
  // same peer was there to use.
  fresh.fresh_connect = true;
  ASSERT_FALSE(transport.Do(fresh, WithTimeout(milliseconds(5000))).err);
  EXPECT_EQ(peer.Accepted(), 2u);
}

// Two requests at a time reach a peer; a waiting one with a time-out fails when it ends,
// an order's waits and goes first; stopping the transport answers what is left.
TEST(BmcTransportTest, APeerTakesTwoRequestsAtATimeAndTheRestWaitInLine) {
  testing::HeldHttpPeer peer([](const std::string& path) { return "{\"p\":\"" + path + "\"}"; });
  // Held by pointer so that the test can destroy the transport while a request is still
  // outstanding.
  auto transport = std::make_unique<BmcTransport>(2);
  // The promise must be declared before the future, whose initializer calls get_future() on it.
  // The callback shares ownership, so the promise lives until the answer has been delivered,
  // whichever side lets go first.
  struct Sent {
    std::promise<Result<HttpResponse>> promise;
    std::future<Result<HttpResponse>> answer = promise.get_future();
  };
  auto submit = [&](const std::string& path, milliseconds timeout, bool first) {
    auto sent = std::make_shared<Sent>();
    HttpClientOptions options = WithTimeout(timeout);
    options.first_in_line = first;
    transport->Submit(Get(peer.url() + path), options,
                      [sent](Result<HttpResponse> r) { sent->promise.set_value(r); });
    return sent;
  };
  auto held_a = submit("/held/a", milliseconds(20000), false);
  auto held_b = submit("/held/b", milliseconds(20000), false);
  // Both places must be taken before more is submitted; otherwise a later request could be sent at
  // once and never wait in line.
  ASSERT_TRUE(peer.WaitHeld(2, milliseconds(5000)));
  auto reading = submit("/now/reading", milliseconds(20000), false);
  auto short_one = submit("/now/short", milliseconds(300), false);
  // Same 300 ms limit as the short one and submitted after the plain reading: only first_in_line
  // sets it apart.
  auto order = submit("/now/order", milliseconds(300), true);
  ASSERT_EQ(short_one->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  const Result<HttpResponse> expired = short_one->answer.get();
  ASSERT_TRUE(expired.err);
  EXPECT_NE(expired.err.message().find("timed out waiting for a connection to the peer"),
            std::string::npos)
      << expired.err.message();
  // By now the short one, submitted earlier with the same limit, has expired. Another 400 ms
  // without an answer shows that the order's wait is not cut at 300 ms.
  EXPECT_EQ(order->answer.wait_for(milliseconds(400)), std::future_status::timeout);
  EXPECT_EQ(peer.Connections(), 2u);
  // One held answer frees one place, which is enough for the order and then the reading to get
  // through while the other request stays held.
  peer.ReleaseOne();
  ASSERT_EQ(order->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  auto [order_res, order_err] = order->answer.get();
  ASSERT_FALSE(order_err) << order_err.message();
  EXPECT_EQ(order_res.body, "{\"p\":\"/now/order\"}");
  ASSERT_EQ(reading->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_FALSE(reading->answer.get().err);
  // Still two connections in total: the queued requests went over one already open.
  EXPECT_LE(peer.Accepted(), 2u);
  // The one still held is answered by the stop.
  transport.reset();
  for (auto* held : {&held_a, &held_b}) {
    ASSERT_EQ((*held)->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  }
  const auto a = held_a->answer.get();
  const auto b = held_b->answer.get();
  // The test does not assume which of the two ReleaseOne answered, so it takes the one that
  // carries an error. If neither does, the assertion below fails.
  const Error& stopped = a.err ? a.err : b.err;
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped.message().find("event loop stopped"), std::string::npos) << stopped.message();
}

TEST(BmcTransportTest, AKeptConnectionThePeerClosedIsNotUsedAgain) {
  // Each connection carries one answer and is closed by the peer afterwards, without
  // saying so in the answer.
  testing::RawHttpPeer peer([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  BmcTransport transport(1);
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = transport.Do(Get(peer.url() + "/x"), WithTimeout(milliseconds(5000)));
    ASSERT_FALSE(err) << i << ": " << err.message();
    EXPECT_EQ(res.body, "ok");
  }
  // Three answers from three request lines: each request reached the peer exactly once, with no
  // repeat visible to the caller.
  EXPECT_EQ(peer.RequestLines().size(), 3u);
}

TEST(BmcTransportTest, AnswersOverTheBoundsOrMalformedFailWithTheirReason) {
  testing::RawHttpPeer peer([](const std::string& line) -> std::string {
    if (line.find("/big") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b');
    }
    // The padding alone is 10 bytes over the limit, so the head is too large whatever the rest of
    // it adds.
    if (line.find("/head") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kBmcHeaderLimit + 10, 'h') + "\r\n\r\n";
    }
    // The chunk announces 4 bytes but 8 follow: after "abcd" the decoder needs a line end and
    // finds "ef".
    if (line.find("/chunk") != std::string::npos) {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdefgh\r\n0\r\n\r\n";
    }
    return testing::TruncatedAnswer(200, "{\"par");
  });
  BmcTransport transport(1);
  struct Case {
    const char* path;
    bool keep_status;
    std::string why;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"/big", false, "response body larger than 1000 bytes", ErrorKind::kDecode},
      {"/head", false, "response head larger than", ErrorKind::kDecode},
      {"/chunk", false, "malformed chunked encoding", ErrorKind::kDecode},
      {"/cut", false, "connection closed before the answer was complete", ErrorKind::kRefused},
      // An action's answer keeps its status when its body is lost.
      {"/big", true, "response body larger than 1000 bytes", ErrorKind::kDecode},
      {"/cut", true, "connection closed before the answer was complete", ErrorKind::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.keep_status ? " keeping the status" : ""));
    HttpRequest req = Get(peer.url() + c.path);
    req.keep_status_on_body_error = c.keep_status;
    HttpClientOptions options = WithTimeout(milliseconds(5000));
    options.max_body_bytes = 1000;
    auto [res, err] = transport.Do(req, options);
    // With the status kept, the request itself succeeds and the reason moves to body_err;
    // otherwise it is the error of the call.
    const Error& why = c.keep_status ? res.body_err : err;
    ASSERT_TRUE(why);
    EXPECT_NE(why.message().find(c.why), std::string::npos) << why.message();
    EXPECT_EQ(why.kind(), c.kind);
    EXPECT_FALSE(res.connection_lost);
    // The status survives, but no part of the body does, not even the bytes that arrived before
    // the failure.
    if (c.keep_status) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(res.body.empty());
    }
  }
}

TEST(BmcTransportTest, APeerThatDripsItsAnswerTimesOut) {
  DripPeer peer(milliseconds(20));
  BmcTransport transport(1);
  // A byte comes every 20 ms, so a limit on silence alone would never fire; the 400 ms must cover
  // the whole answer.
  auto [res, err] = transport.Do(Get(peer.url() + "/slow"), WithTimeout(milliseconds(400)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kTimeout) << err.message();
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
}

// Peers whose kernel takes the connection but that never read or answer: every request
// ends at its time-out and leaves no descriptor behind.
TEST(BmcTransportTest, ManyPeersThatNeverAnswerEndAtTheTimeOutAndKeepNoDescriptor) {
  constexpr int kPeers = 48;
  constexpr int kEach = 3;
  std::vector<int> listeners;
  for (int i = 0; i < kPeers; ++i) {
    // Nothing ever calls accept on these sockets: the kernel completes the connection, and the
    // request then meets silence.
    listeners.push_back(testing::ListenLoopback(0, 256));
    ASSERT_GE(listeners.back(), 0);
  }
  // The count belongs to the class, not to one transport, so the test compares against a baseline.
  const size_t before = BmcTransport::OpenConnections();
  {
    BmcTransport transport(2);
    std::vector<std::future<Result<HttpResponse>>> answers;
    for (int fd : listeners) {
      for (int k = 0; k < kEach; ++k) {
        // A promise can only be moved; sharing it keeps the callback copyable.
        auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
        answers.push_back(promise->get_future());
        transport.Submit(Get("http://127.0.0.1:" + std::to_string(testing::LocalPort(fd)) + "/x"),
                         WithTimeout(milliseconds(300)),
                         [promise](Result<HttpResponse> r) { promise->set_value(std::move(r)); });
      }
    }
    EXPECT_LE(BmcTransport::OpenConnections() - before,
              static_cast<size_t>(kPeers * BmcTransport::kMaxPeerConnections));
    // Of the three requests per peer, some wait for a place and others for an answer; both kinds
    // must end as time-outs. The 10 s only bounds a hang.
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(milliseconds(10000)), std::future_status::ready);
      const Result<HttpResponse> r = answer.get();
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.kind(), ErrorKind::kTimeout) << r.err.message();
    }
    // Checked while the transport is still alive, so it is the time-outs that closed the
    // descriptors, not the destructor.
    EXPECT_EQ(BmcTransport::OpenConnections(), before);
    EXPECT_EQ(transport.Pending(), 0u);
  }
  for (int fd : listeners) ::close(fd);
}

TEST(BmcTransportTest, ARefusedConnectionIsRefusedAndAWrongSchemeUnsupported) {
  BmcTransport transport(1);
  // A port with no listener, so the kernel refuses the connection at once, well before the 5 s
  // limit.
  const int port = testing::PickFreePort();
  auto refused = transport.Do(Get("http://127.0.0.1:" + std::to_string(port) + "/"),
                              WithTimeout(milliseconds(5000)));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.kind(), ErrorKind::kRefused) << refused.err.message();
  EXPECT_NE(refused.err.message().find("Get \"http://127.0.0.1:"), std::string::npos);
  auto scheme = transport.Do(Get("gopher://127.0.0.1/"), WithTimeout(milliseconds(5000)));
  EXPECT_EQ(scheme.err.kind(), ErrorKind::kUnsupported) << scheme.err.message();
}

// The BMC side's loop carries a reading on either client: its own, or libcurl behind the
// switch (and for a Unix socket, which only libcurl reaches).
TEST(BmcLoopTest, EitherClientCarriesTheReading) {
  testing::HeldHttpPeer peer([](const std::string& path) { return "{\"p\":\"" + path + "\"}"; });
  for (bool use_curl : {false, true}) {
    SCOPED_TRACE(use_curl ? "libcurl" : "own client");
    BmcLoop loop(1, use_curl);
    // Without this check the libcurl round could pass while running on the own client.
    EXPECT_EQ(loop.UsesCurl(), use_curl);
    auto [res, err] = loop.Do(Get(peer.url() + "/now/x"), WithTimeout(milliseconds(5000)));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.body, "{\"p\":\"/now/x\"}");
    EXPECT_EQ(loop.Pending(), 0u);
  }
}

}  // namespace
}  // namespace vardel::net
