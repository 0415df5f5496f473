#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/http_loop.h"
#include "support/held_http_peer.h"
#include "support/no_free_descriptors.h"
#include "support/raw_http_peer.h"

namespace vardel::net {
namespace {

// A connection that cannot get a descriptor is the agent's lack of resources, not the peer's
// failure.
TEST(HttpClientTest, NoDescriptorForTheConnectionIsOutOfResources) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";  // nothing listens: refused at once
  HttpClient client;
  HttpLoop loop;
  Result<HttpResponse> blocking;
  {
    testing::NoFreeDescriptors starved;
    ASSERT_TRUE(starved.active());
    blocking = client.Do(req);
  }
  ASSERT_TRUE(blocking.err);
  EXPECT_TRUE(blocking.err.out_of_resources()) << blocking.err.message();
  // A refused connection is the peer's answer.
  Result<HttpResponse> refused = client.Do(req);
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.err.out_of_resources()) << refused.err.message();
  EXPECT_FALSE(loop.Do(req, {}).err.out_of_resources());
}

// A peer takes two requests at a time from the loop. Those beyond wait in the loop: a
// request with a time-out fails when it ends, still waiting, with a text that says so; a
// first-in-line request (an order's) goes before the ones that came earlier, and its
// time-out starts only when it is sent.
TEST(HttpLoopTest, RequestsBeyondAPeersTwoConnectionsWaitInLine) {
  using std::chrono::milliseconds;
  testing::HeldHttpPeer peer([](const std::string& path) { return "{\"path\":\"" + path + "\"}"; });
  HttpLoop loop;
  struct Sent {
    std::promise<Result<HttpResponse>> promise;
    std::future<Result<HttpResponse>> answer = promise.get_future();
  };
  auto submit = [&](const std::string& path, milliseconds timeout, bool first) {
    auto sent = std::make_shared<Sent>();
    HttpRequest req;
    req.url = peer.url() + path;
    HttpClientOptions options;
    options.timeout = timeout;
    options.first_in_line = first;
    loop.Submit(req, options, [sent](Result<HttpResponse> r) { sent->promise.set_value(r); });
    return sent;
  };
  auto held_a = submit("/held/a", milliseconds(20000), false);
  auto held_b = submit("/held/b", milliseconds(20000), false);
  ASSERT_TRUE(peer.WaitHeld(2, milliseconds(5000)));
  auto reading = submit("/now/reading", milliseconds(20000), false);
  auto short_one = submit("/now/short", milliseconds(700), false);
  auto order = submit("/now/order", milliseconds(700), true);

  ASSERT_EQ(short_one->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  Result<HttpResponse> expired = short_one->answer.get();
  ASSERT_TRUE(expired.err);
  EXPECT_NE(expired.err.message().find("timed out waiting for a connection to the peer"),
            std::string::npos)
      << expired.err.message();
  // Past the order's 700 ms, and it still waits.
  EXPECT_EQ(order->answer.wait_for(milliseconds(800)), std::future_status::timeout);
  EXPECT_EQ(reading->answer.wait_for(milliseconds(0)), std::future_status::timeout);

  // One place comes free: the order takes it, then the reading.
  peer.ReleaseOne();
  ASSERT_EQ(order->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  Result<HttpResponse> ordered = order->answer.get();
  ASSERT_FALSE(ordered.err) << ordered.err.message();
  EXPECT_EQ(ordered.value.status, 200);
  ASSERT_EQ(reading->answer.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_FALSE(reading->answer.get().err);
  peer.Release();
  EXPECT_FALSE(held_b->answer.get().err);
  EXPECT_FALSE(held_a->answer.get().err);
  EXPECT_EQ(peer.Paths(),
            (std::vector<std::string>{"/held/a", "/held/b", "/now/order", "/now/reading"}));
  EXPECT_LE(peer.Accepted(), 2u);
}

// The two connections are the peer's, however its address is spelt: four spellings of
// 127.0.0.1 still open two connections, and the other requests wait for them.
TEST(HttpLoopTest, SpellingsOfOnePeerShareItsTwoConnections) {
  using std::chrono::milliseconds;
  testing::HeldHttpPeer peer([](const std::string&) { return "{}"; });
  const std::string port = peer.url().substr(peer.url().rfind(':') + 1);
  HttpLoop loop;
  std::vector<std::future<Result<HttpResponse>>> answers;
  for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "[::ffff:127.0.0.1]"}) {
    auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
    answers.push_back(promise->get_future());
    HttpRequest req;
    req.url = "http://" + host + ":" + port + "/held/" + host;
    HttpClientOptions options;
    options.timeout = milliseconds(20000);
    loop.Submit(req, options, [promise](Result<HttpResponse> r) { promise->set_value(r); });
  }
  ASSERT_TRUE(peer.WaitHeld(2, milliseconds(5000)));
  // The other two are not sent while the first two are held.
  EXPECT_FALSE(peer.WaitHeld(3, milliseconds(300)));
  peer.Release();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(milliseconds(10000)), std::future_status::ready);
    Result<HttpResponse> r = answer.get();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.status, 200);
  }
  EXPECT_LE(peer.Accepted(), 2u);
}

// With two loop threads, every answer of one peer comes on the same thread (its connections
// and its two-connection ceiling stay there), and the peers are spread over both.
TEST(HttpLoopTest, EachPeerStaysOnOneOfTwoLoopThreads) {
  HttpLoop loop(2);
  ASSERT_EQ(loop.Threads(), 2u);
  std::mutex mu;
  std::map<size_t, std::set<std::thread::id>> threads_of;  // by peer
  std::set<std::thread::id> all;
  std::vector<std::unique_ptr<testing::HeldHttpPeer>> peers;
  // Which thread a peer lands on depends on its port: a handful of peers find both.
  for (size_t p = 0; p < 24 && all.size() < 2; ++p) {
    peers.push_back(
        std::make_unique<testing::HeldHttpPeer>([](const std::string&) { return "{}"; }));
    std::vector<std::future<void>> answers;
    for (int i = 0; i < 4; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      answers.push_back(done->get_future());
      HttpRequest req;
      req.url = peers.back()->url() + "/now/" + std::to_string(i);
      loop.Submit(req, {}, [&, p, done](Result<HttpResponse> r) {
        EXPECT_FALSE(r.err) << r.err.message();
        {
          std::lock_guard<std::mutex> lock(mu);
          threads_of[p].insert(std::this_thread::get_id());
          all.insert(std::this_thread::get_id());
        }
        done->set_value();
      });
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_LE(peers.back()->Accepted(), 2u);
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(all.size(), 2u);
  for (const auto& [peer, threads] : threads_of) EXPECT_EQ(threads.size(), 1u) << "peer " << peer;
}

// A kept-alive connection's socket stays watched between its transfers. A peer that closes
// each connection after its answer (without saying so) leaves the loop an idle socket that
// reports the close, then a new socket, often under the same number: every request is
// still answered, on a new connection each.
TEST(HttpLoopTest, PeerClosingIdleConnectionsIsReadAgainOnNewOnes) {
  testing::RawHttpPeer peer([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpLoop loop(1);
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  for (int i = 0; i < 20; ++i) {
    HttpRequest req;
    req.url = peer.url() + "/" + std::to_string(i);
    Result<HttpResponse> answer = loop.Do(req, options);
    ASSERT_FALSE(answer.err) << i << ": " << answer.err.message();
    EXPECT_EQ(answer.value.body, "ok");
  }
  EXPECT_EQ(peer.RequestLines().size(), 20u);
}

}  // namespace
}  // namespace vardel::net
