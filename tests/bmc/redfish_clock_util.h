#pragma once

// Redfish client requests on a stepped clock: the request goes out at once, and the test's
// clock moves only while the client waits on it (a rest, a pause before a try), never while
// a request is on the wire, so a 5 s rest is a few hundred steps of a test, not 5 s.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/wait_clock.h"
#include "bmc/redfish_client.h"

namespace vardel::bmc::redfish_test {

inline constexpr std::chrono::milliseconds kClockStep{10};

// Steps `clock` while something waits on it, until `done` is ready; false when it is not
// within `limit` of the clock's time (or 20 s of real time).
template <class T>
bool StepUntilReady(ManualWaitClock& clock, std::future<T>& done,
                    std::chrono::milliseconds limit = std::chrono::minutes(3)) {
  const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::chrono::milliseconds stepped{0};
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > real_end || stepped > limit) return false;
    if (clock.WaitForPending(1, std::chrono::milliseconds(2))) {
      clock.Advance(kClockStep);
      stepped += kClockStep;
    }
  }
  return true;
}

// One request of `client` (whose clock is `clock`), its answer once the clock has been
// stepped through every wait it asked for.
inline Result<net::HttpResponse> SendStepped(RedfishClient& client, ManualWaitClock& clock,
                                             std::string_view method, std::string_view full_path,
                                             const OrderedJson* body = nullptr) {
  auto promise = std::make_shared<std::promise<Result<net::HttpResponse>>>();
  auto answer = promise->get_future();
  client.requestAsync(method, full_path, body, {},
                      [promise](Result<net::HttpResponse> r) { promise->set_value(std::move(r)); });
  if (!StepUntilReady(clock, answer)) {
    ADD_FAILURE() << method << " " << full_path << " got no answer";
    return {{}, Error("no answer")};
  }
  return answer.get();
}

}  // namespace vardel::bmc::redfish_test
