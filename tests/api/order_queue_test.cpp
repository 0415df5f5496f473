// The per-server order queue on its own: which addresses name the same BMC, the turn passed
// on, the bounded wait and the bounded line.

#include "api/order_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vardel::api {
namespace {

using namespace std::chrono_literals;

TEST(OrderKeyTest, SpellingsOfOneBMC) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.9", "10.0.0.9"},
      {"https://10.0.0.9", "10.0.0.9"},
      {" HTTPS://10.0.0.9:443/ ", "10.0.0.9"},
      {"10.0.0.9:623", "10.0.0.9"},
      {"http://BMC-7.Example", "bmc-7.example"},
      {"https://10.0.0.9/redfish/v1", "10.0.0.9"},
      // Another port is another server (simulated BMCs share one address).
      {"https://127.0.0.1:8443", "127.0.0.1:8443"},
      {"[::1]:443", "[::1]"},
      {"https://[fe80::1]:9443", "[fe80::1]:9443"},
      // A bare IPv6 address has no port to drop.
      {"fe80::443", "[fe80::443]"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(OrderKey(address), key) << address;
}

TEST(OrderQueueTest, ASecondOrderRunsWhenTheFirstEnds) {
  OrderQueue queue;
  auto first = queue.Take("https://10.0.0.9", 0ms);
  ASSERT_FALSE(first.err);
  std::promise<void> second_has_turn;
  std::thread second([&] {
    auto turn = queue.Take("10.0.0.9:623", 10s);  // the same BMC
    EXPECT_FALSE(turn.err) << turn.err.message();
    second_has_turn.set_value();
  });
  auto got = second_has_turn.get_future();
  EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout);
  first.value.Release();
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
  second.join();
  // Nothing is held any more.
  EXPECT_FALSE(queue.Take("10.0.0.9", 0ms).err);
}

TEST(OrderQueueTest, TheWaitIsBounded) {
  OrderQueue queue;
  auto first = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(first.err);
  auto start = std::chrono::steady_clock::now();
  auto second = queue.Take("https://10.0.0.9", 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(second.err.message(),
            "BMC https://10.0.0.9 is busy with another order; gave up after waiting 50ms");
  // The order that gave up left the line: the next one gets the turn as soon as it is free.
  first.value.Release();
  EXPECT_FALSE(queue.Take("10.0.0.9", 0ms).err);
}

TEST(OrderQueueTest, OtherBMCsNeverWait) {
  OrderQueue queue;
  auto a = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(a.err);
  for (const char* other : {"10.0.0.10", "https://127.0.0.1:8443", "https://127.0.0.1:8444"}) {
    auto b = queue.Take(other, 0ms);
    EXPECT_FALSE(b.err) << other << ": " << b.err.message();
  }
}

// Past the bound an order is refused at once instead of holding a thread for its wait.
TEST(OrderQueueTest, TheLineIsBounded) {
  OrderQueue queue({.max_waiting_per_bmc = 0});
  auto first = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(first.err);
  auto start = std::chrono::steady_clock::now();
  auto second = queue.Take("10.0.0.9", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(second.err.message(), "BMC 10.0.0.9 is busy with another order and 0 more are waiting");
  first.value.Release();
  EXPECT_FALSE(queue.Take("10.0.0.9", 0ms).err);
}

// The spellings of one BMC are one line: while one order runs, every other spelling waits
// for it (here: is refused at once, not waiting at all). A name is looked up once per order
// and queues under its address.
TEST(OrderQueueTest, SpellingsOfOneBMCShareItsTurn) {
  int lookups = 0;
  OrderQueue queue({}, [&](const std::string& name, std::chrono::milliseconds) {
    ++lookups;
    if (name == "localhost" || name == "bmc-7.example")
      return Result<std::string>{"127.0.0.1", Error()};
    return Result<std::string>{"", Error("lookup " + name + ": no address")};
  });
  auto first = queue.Take("https://127.0.0.1:8443", 0ms);
  ASSERT_FALSE(first.err);
  for (const char* spelling :
       {"https://localhost:8443", "https://127.1:8443", "https://[::ffff:127.0.0.1]:8443",
        "https://2130706433:8443", "https://0x7f.0.0.1:8443", "https://0177.0.0.1:8443",
        "HTTPS://LocalHost.:8443/redfish/v1", "https://bmc-7.example:8443", "127.0.0.1:8443"}) {
    auto other = queue.Take(spelling, 0ms);
    EXPECT_EQ(other.err.kind(), ErrorKind::kRefused) << spelling;
    EXPECT_NE(other.err.message().find("is busy with another order"), std::string::npos)
        << spelling << ": " << other.err.message();
  }
  EXPECT_EQ(lookups, 3);
  // Another port, another address, and a name that does not resolve are other BMCs.
  for (const char* other : {"https://127.0.0.1:8444", "https://127.0.0.2:8443",
                            "https://[::1]:8443", "https://nowhere.invalid:8443"}) {
    EXPECT_FALSE(queue.Take(other, 0ms).err) << other;
  }
}

// Orders hold handler threads while they run or wait: one BMC at most its line, all of them
// together at most their share of the pool, of which the waiting ones half. An order past a
// bound is refused at once (nothing sent), and a healthy BMC's order still runs as long as
// the share holds one more.
TEST(OrderQueueTest, TheThreadsOrdersHoldAreBounded) {
  OrderQueue queue({.max_waiting_per_bmc = 2, .max_threads = 6, .max_waiting = 2});
  std::vector<OrderQueue::Turn> running;
  for (const char* bmc : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    auto turn = queue.Take(bmc, 0ms);
    ASSERT_FALSE(turn.err) << bmc;
    running.push_back(std::move(turn.value));
  }
  // Two orders wait for 10.0.0.1: the waiting share is full.
  std::vector<std::future<Error>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return queue.Take("10.0.0.1", 10s).err; }));
  }
  for (int i = 0; i < 2000 && queue.Waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue.Waiting(), 2u);
  Error refused = queue.Take("10.0.0.2", 0ms).err;
  EXPECT_EQ(refused.kind(), ErrorKind::kRefused);
  EXPECT_EQ(refused.message(),
            "BMC 10.0.0.2 is not asked: 5 orders to BMCs are running or waiting, as many as "
            "the agent takes at once");
  // Its line is full too.
  EXPECT_EQ(queue.Take("10.0.0.1", 10s).err.message(),
            "BMC 10.0.0.1 is busy with another order and 2 more are waiting");
  // A BMC with no order gets the share's last thread; the next one is refused.
  auto healthy = queue.Take("10.0.0.9", 0ms);
  EXPECT_FALSE(healthy.err) << healthy.err.message();
  EXPECT_EQ(queue.Take("10.0.0.10", 0ms).err.kind(), ErrorKind::kRefused);
  running.clear();
  for (auto& w : waiting) EXPECT_FALSE(w.get()) << "waited for its turn";
}

TEST(OrderLimitsTest, HalfThePoolOfWhichHalfWaits) {
  const OrderLimits limits = OrderLimits::ForPool(128);
  EXPECT_EQ(limits.max_threads, 64u);
  EXPECT_EQ(limits.max_waiting, 32u);
  EXPECT_EQ(OrderLimits::ForPool(1).max_threads, 1u);
}

// On stop the waiting orders leave unsent, later ones are refused, the running one keeps its
// turn until it ends; the wait for it ends when it does, at its deadline, or when cut.
TEST(OrderQueueTest, StopAnswersTheWaitingAndWaitsForTheRunning) {
  OrderQueue queue;
  auto running = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(running.err);
  auto waiting = std::async(std::launch::async, [&] { return queue.Take("10.0.0.9", 30s).err; });
  for (int i = 0; i < 2000 && queue.Waiting() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue.Waiting(), 1u);
  queue.Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Error stopped = waiting.get();
  EXPECT_EQ(stopped.message(), "agent stopping, not sent");
  EXPECT_EQ(stopped.kind(), ErrorKind::kRefused);
  EXPECT_EQ(queue.Take("10.0.0.10", 10s).err.message(), "agent stopping, not sent");

  EXPECT_FALSE(queue.WaitIdle(std::chrono::steady_clock::now() + 50ms));  // still running
  auto idle = std::async(std::launch::async,
                         [&] { return queue.WaitIdle(std::chrono::steady_clock::now() + 30s); });
  running.value.Release();
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle.get());
}

TEST(OrderQueueTest, ASecondSignalCutsTheWaitForTheRunningOrder) {
  OrderQueue queue;
  auto running = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(running.err);
  queue.Stop();
  auto idle = std::async(std::launch::async,
                         [&] { return queue.WaitIdle(std::chrono::steady_clock::now() + 60s); });
  queue.Cut();
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(idle.get());
}

}  // namespace
}  // namespace vardel::api
