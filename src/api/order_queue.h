#pragma once

// One order at a time per server: the remote API's power, boot and provisioning orders for
// the same BMC run one after the other, in the order they came, so that the boot override
// of one is never followed by the reset of another. Orders for different BMCs never wait
// on each other. Waiting blocks the calling thread: take a turn on the handler pool, never
// on an I/O thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/peer_key.h"

namespace vardel::api {

// The name under which the orders for one BMC queue: the canonical address (net/peer_key.h:
// "127.1", "2130706433" and "::ffff:127.0.0.1" are 127.0.0.1) without its scheme and path,
// and without the default ports of Redfish (443) and IPMI (623), so that
// "https://10.0.0.9/" and "10.0.0.9:623" are the same server. Other ports stay: BMCs behind
// one address on several ports are several servers. A name stays a name here; Take resolves
// it.
std::string OrderKey(std::string_view address);

// What the orders may hold of the handler pool: a thread each while they run or wait.
struct OrderLimits {
  // Orders that may wait for one BMC besides the one running.
  size_t max_waiting_per_bmc = 8;
  // Threads all orders together may hold, running or waiting, and of those the waiting ones:
  // slow BMCs keep the rest of the pool for the others' orders and for every other route.
  size_t max_threads = 64;
  size_t max_waiting = 32;

  // Half the pool for orders, of which half for waiting ones.
  static OrderLimits ForPool(size_t handler_threads);
};

class OrderQueue {
 public:
  // How long Take waits at most for a name's address.
  static constexpr std::chrono::milliseconds kResolveTimeout{2000};
  // The answer to an order refused because the agent is stopping.
  static constexpr std::string_view kStopping = "agent stopping, not sent";

  explicit OrderQueue(OrderLimits limits = {}, net::PeerResolver resolver = net::ResolvePeerHost)
      : limits_(limits), resolver_(std::move(resolver)) {}
  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

  // Applies before the first order; not while orders run.
  void SetLimits(OrderLimits limits);

  // The BMC's turn, held until the object goes; then the next order for it runs.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept { *this = std::move(other); }
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { Release(); }
    void Release();

   private:
    friend class OrderQueue;
    Turn(OrderQueue* queue, std::string key, uint64_t ticket)
        : queue_(queue), key_(std::move(key)), ticket_(ticket) {}
    OrderQueue* queue_ = nullptr;
    std::string key_;
    uint64_t ticket_ = 0;
  };

  // Waits at most `wait` for the turn of the BMC at `address`. Every refusal means nothing
  // was sent to the BMC, and has the kind kRefused: "BMC <address> is busy with another
  // order; ...", past a bound "... and N more are waiting" or "too many orders ...", and
  // kStopping once Stop was called.
  Result<Turn> Take(const std::string& address, std::chrono::milliseconds wait);

  // Orders waiting for their BMC's turn now.
  size_t Waiting();

  // The agent stops: every waiting order and every later one is refused with kStopping;
  // running orders keep their turn.
  void Stop();
  // Waits until no order runs, until `deadline` or until Cut; true when none runs.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Ends WaitIdle's wait now (a second stop signal).
  void Cut();

 private:
  // The orders of one BMC in coming order; the first holds the turn.
  struct Line {
    std::deque<uint64_t> tickets;
    std::condition_variable cv;
  };
  void release(const std::string& key, uint64_t ticket);
  // Takes the ticket out of its line, passing the turn on when it held it; caller holds mu_.
  void leaveLocked(const std::string& key, uint64_t ticket);
  // The key of `address` with a name replaced by its address (outside the lock).
  std::string resolvedKey(const std::string& address) const;

  OrderLimits limits_;
  const net::PeerResolver resolver_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::map<std::string, Line> lines_;  // only BMCs with an order running
  size_t held_ = 0;                    // orders running or waiting
  uint64_t next_ticket_ = 0;
  bool stopping_ = false;
  bool cut_ = false;
};

}  // namespace vardel::api
