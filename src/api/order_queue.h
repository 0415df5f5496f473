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

namespace vardel::api {

// The name under which the orders for one BMC queue: the address without its scheme, path
// and letter case, and without the default ports of Redfish (443) and IPMI (623), so that
// "https://10.0.0.9/" and "10.0.0.9:623" are the same server. Other ports stay: BMCs behind
// one address on several ports are several servers.
std::string OrderKey(std::string_view address);

class OrderQueue {
 public:
  // Orders that may wait for one BMC besides the one running: an order past them fails at
  // once instead of holding one more handler thread.
  static constexpr size_t kDefaultMaxWaiting = 8;

  explicit OrderQueue(size_t max_waiting = kDefaultMaxWaiting) : max_waiting_(max_waiting) {}
  OrderQueue(const OrderQueue&) = delete;
  OrderQueue& operator=(const OrderQueue&) = delete;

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

  // Waits at most `wait` for the turn of the BMC at `address`; the error says why none was
  // given ("BMC <address> is busy with another order; ...").
  Result<Turn> Take(const std::string& address, std::chrono::milliseconds wait);

 private:
  // The orders of one BMC in coming order; the first holds the turn.
  struct Line {
    std::deque<uint64_t> tickets;
    std::condition_variable cv;
  };
  void release(const std::string& key, uint64_t ticket);

  const size_t max_waiting_;
  std::mutex mu_;
  std::map<std::string, Line> lines_;  // only BMCs with an order running
  uint64_t next_ticket_ = 0;
};

}  // namespace vardel::api
