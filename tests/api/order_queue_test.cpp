// The per-server order queue on its own: which addresses name the same BMC, the turn passed
// on, the bounded wait and the bounded line.

#include "api/order_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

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
      {"fe80::443", "fe80::443"},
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
  OrderQueue queue(0);
  auto first = queue.Take("10.0.0.9", 0ms);
  ASSERT_FALSE(first.err);
  auto start = std::chrono::steady_clock::now();
  auto second = queue.Take("10.0.0.9", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(second.err.message(), "BMC 10.0.0.9 is busy with another order and 0 more are waiting");
  first.value.Release();
  EXPECT_FALSE(queue.Take("10.0.0.9", 0ms).err);
}

}  // namespace
}  // namespace vardel::api
