#pragma once

// The Redfish driver's operations as C++20 coroutines: a reading or an order is one
// sequence of awaited requests (and pauses) over the BMC event loop. A Task starts when it
// is awaited or spawned; Spawn hands its result to a completion, RunBlocking waits for it.
//
// Lifetime: a task's frame refers to what its caller passed by reference (the client, the
// driver); whoever spawns it keeps those alive until the completion ran (the driver holds
// itself through a shared pointer for that).

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/wait_clock.h"
#include "bmc/redfish_client.h"

namespace vardel::bmc {

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle h) noexcept {
      if (auto next = h.promise().continuation) return next;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  // An exception of the task goes on to its awaiter (Spawn turns it into an error).
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return std::move(*h_.promise().value);
  }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

namespace task_detail {

// A coroutine nobody awaits: it runs from its start to its end and frees itself.
struct Detached {
  struct promise_type {
    static Detached get_return_object() { return {}; }
    static std::suspend_never initial_suspend() noexcept { return {}; }
    static std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Spawn's body catches everything; nothing reaches here.
    static void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T>
T FailureOf(std::string message) {
  if constexpr (std::is_same_v<T, Error>) {
    return Error(std::move(message));
  } else {
    T out{};
    out.err = Error(std::move(message));
    return out;
  }
}

template <class T, class Done, class Keep>
Detached Run(Task<T> task, Done done, Keep /*keep_alive*/) {
  std::optional<T> out;
  try {
    out.emplace(co_await task);
  } catch (const std::exception& e) {
    out.emplace(FailureOf<T>(std::string("internal error of the Redfish driver: ") + e.what()));
  } catch (...) {
    out.emplace(FailureOf<T>("internal error of the Redfish driver"));
  }
  done(std::move(*out));
}

// The completion of an asynchronous call and the awaiting coroutine meet here: whichever
// comes second goes on (a completion that runs inside the call does not suspend at all).
struct Rendezvous {
  std::atomic<bool> other_came{false};
  bool Arrive() { return other_came.exchange(true); }
};

}  // namespace task_detail

// Starts `task` at once on this thread (up to its first wait); `done(result)` runs where it
// ends. `keep_alive` (a shared pointer, say) is held until then. An exception of the task
// reaches `done` as an error.
template <class T, class Done, class Keep = std::nullptr_t>
void Spawn(Task<T> task, Done done, Keep keep_alive = nullptr) {
  task_detail::Run<T>(std::move(task), std::move(done), std::move(keep_alive));
}

// Waits for `task` on this thread. Never on the event loop's or the clock's thread: the
// task's steps run there.
template <class T>
T RunBlocking(Task<T> task) {
  std::promise<T> promise;
  auto result = promise.get_future();
  Spawn(std::move(task), [&promise](T value) { promise.set_value(std::move(value)); });
  return result.get();
}

// co_await Send(client, "GET", "/redfish/v1/Systems"): the answer, on the event loop.
class Send {
 public:
  Send(RedfishClient& client, std::string method, std::string full_path,
       std::optional<OrderedJson> body = std::nullopt,
       std::map<std::string, std::string> headers = {})
      : client_(client),
        method_(std::move(method)),
        path_(std::move(full_path)),
        body_(std::move(body)),
        headers_(std::move(headers)) {}

  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): co_await calls it
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    client_.requestAsync(method_, path_, body_ ? &*body_ : nullptr, headers_,
                         [this, h](Result<net::HttpResponse> answer) {
                           result_ = std::move(answer);
                           if (meet_.Arrive()) h.resume();
                         });
    return !meet_.Arrive();
  }
  Result<net::HttpResponse> await_resume() { return std::move(result_); }

 private:
  RedfishClient& client_;
  std::string method_;
  std::string path_;
  std::optional<OrderedJson> body_;
  std::map<std::string, std::string> headers_;
  Result<net::HttpResponse> result_;
  task_detail::Rendezvous meet_;
};

// co_await Pause(clock, delay): goes on on the clock's thread once `delay` has passed.
class Pause {
 public:
  Pause(WaitClock& clock, std::chrono::milliseconds delay) : clock_(clock), delay_(delay) {}

  bool await_ready() const noexcept { return delay_.count() <= 0; }
  bool await_suspend(std::coroutine_handle<> h) {
    clock_.After(delay_, [this, h] {
      if (meet_.Arrive()) h.resume();
    });
    return !meet_.Arrive();
  }
  void await_resume() const noexcept {}

 private:
  WaitClock& clock_;
  std::chrono::milliseconds delay_;
  task_detail::Rendezvous meet_;
};

}  // namespace vardel::bmc
