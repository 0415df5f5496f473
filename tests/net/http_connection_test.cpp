// The connection loop over Beast's test stream, on a clock the test moves: the exact bytes
// a client gets, and when its connection ends, without a socket or a real timer.

#include "net/http_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_runner.h"
#include "net/http_connection_loop.h"
#include "net/http_server.h"

namespace vardel::net {

namespace {

using namespace std::chrono_literals;
using TestStream = boost::beast::test::stream;

// A steady clock that moves only when the test says so.
struct FakeClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return now_; }
  static inline time_point now_{};
};

// The part of a waitable timer the connection loop uses, on FakeClock: a wait completes
// (on the timer's executor) once the clock has been moved to its expiry.
class FakeTimer {
 public:
  using clock_type = FakeClock;
  explicit FakeTimer(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~FakeTimer() { Cancel(); }
  FakeTimer(const FakeTimer&) = delete;
  FakeTimer& operator=(const FakeTimer&) = delete;

  void expires_at(FakeClock::time_point at) {
    Cancel();  // as Asio's timers do: a pending wait ends as aborted
    at_ = at;
  }
  template <class Handler>
  void async_wait(Handler handler) {
    Waits().push_back({this, at_, std::move(handler)});
  }

  // Moves the clock on without completing anything.
  static void Skip(FakeClock::duration d) { FakeClock::now_ += d; }
  // Completes the waits that are due; false when none was.
  static bool CompleteDue() {
    bool any = false;
    auto& waits = Waits();
    for (auto it = waits.begin(); it != waits.end();) {
      if (it->at > FakeClock::now()) {
        ++it;
        continue;
      }
      Post(it->timer->ex_, std::move(it->done), {});
      it = waits.erase(it);
      any = true;
    }
    return any;
  }

 private:
  using Done = std::function<void(const boost::system::error_code&)>;
  struct Wait {
    FakeTimer* timer;
    FakeClock::time_point at;
    Done done;
  };
  static std::list<Wait>& Waits() {
    static std::list<Wait> waits;
    return waits;
  }
  static void Post(const boost::asio::any_io_executor& ex, Done done,
                   boost::system::error_code ec) {
    boost::asio::post(ex, [done = std::move(done), ec] { done(ec); });
  }
  void Cancel() {
    auto& waits = Waits();
    for (auto it = waits.begin(); it != waits.end();) {
      if (it->timer != this) {
        ++it;
        continue;
      }
      Post(ex_, std::move(it->done), boost::asio::error::operation_aborted);
      it = waits.erase(it);
    }
  }

  boost::asio::any_io_executor ex_;
  FakeClock::time_point at_{};
};

}  // namespace

// The test stream has no socket under it, and no half-close: a refused client sees the end of
// the connection when the lingering read ends.
template <>
struct conn::Transport<TestStream> {
  // As a socket's close does, the operations still pending end afterwards, not inside it.
  static void Close(TestStream& stream) {
    boost::asio::post(stream.get_executor(), [&stream] { stream.close(); });
  }
  static void ShutdownSend(TestStream&) {}
  static void ShutdownBoth(TestStream&) {}
  template <class Buffers, class Token>
  static auto ReadRaw(TestStream& stream, const Buffers& buffers, Token&& token) {
    return stream.async_read_some(buffers, std::forward<Token>(token));
  }
};

namespace {

constexpr std::string_view kDate = "Sun, 03 Jan 2027 05:00:00 GMT";

struct Logged {
  int status;
  FakeClock::duration latency;
  std::string remote, method, path;
  bool operator==(const Logged&) const = default;
};

class TestHost : public conn::ConnectionHost {
 public:
  using ConnectionHost::ConnectionHost;
  uint64_t Opened(boost::asio::any_io_executor, std::function<void()>) override {
    ++opened;
    return 7;
  }
  void Closed(uint64_t id) override { closed.push_back(id); }
  void Answered(int status, std::chrono::steady_clock::duration latency, const std::string& remote,
                const std::string& method, const std::string& path) override {
    answers.push_back({status, latency, remote, method, path});
  }
  void HandedOver(const std::shared_ptr<HijackedConnection>&) override {
    ADD_FAILURE() << "a test stream cannot be handed over";
  }
  std::string Date() override { return std::string(kDate); }

  int opened = 0;
  std::vector<uint64_t> closed;
  std::vector<Logged> answers;
};

// Routes that answer on the I/O thread, as the console and state routes do, and one on the
// pool.
std::shared_ptr<Router> LoopRouter() {
  auto router = std::make_shared<Router>();
  auto text = [](std::string body) {
    return [body](const ServerRequest&, ServerResponse& r) { r.SetText(200, body); };
  };
  router->Handle("GET", "/health", text("ok"), RunOn::kIoThread);
  router->Handle(
      "POST", "/echo",
      [](const ServerRequest& q, ServerResponse& r) { r.SetText(200, "body=" + q.body); },
      RunOn::kIoThread);
  router->Handle(
      "GET", "/timed",
      [](const ServerRequest&, ServerResponse& r) {
        FakeTimer::Skip(5ms);  // the handler takes 5 ms of the test's clock
        r.SetText(200, "timed");
      },
      RunOn::kIoThread);
  router->Handle("GET", "/pooled", text("pooled"), RunOn::kPool);
  auto api = router->Group("/api", [](const ServerRequest& q, ServerResponse& r) {
    if (q.Header("Authorization") == "let-me-in") return true;
    r.SetJson(400, R"({"Message":"Invalid request"})");
    return false;
  });
  api.Handle("POST", "/power/on", text("powered"), RunOn::kIoThread);
  return router;
}

// Three different deadlines, so that one armed in place of another shows.
HttpServerOptions LoopOptions() {
  HttpServerOptions options;
  options.header_timeout = 10s;
  options.idle_timeout = 20s;
  options.transfer_timeout = 30s;
  options.open_body_limit = 16;
  options.body_limit = 1024;
  options.header_limit = 4096;
  return options;
}

// One connection served by the loop; the test plays the client.
class Loop {
 public:
  explicit Loop(HttpServerOptions options = LoopOptions())
      : router_(LoopRouter()), options_(options), host(*router_, options_, pool_) {
    server_.connect(client_);
    start_ = FakeClock::now();
    boost::asio::co_spawn(
        io_, conn::ServeConnection<TestStream, FakeTimer>(server_, host, "10.0.0.1:4000", false),
        [this](const std::exception_ptr& failure) {
          done_ = true;
          if (failure) ADD_FAILURE() << "the connection's coroutine failed";
        });
    Read();
    Run();
  }
  ~Loop() {
    client_.close();
    Run();
  }

  void Send(std::string_view bytes) {
    boost::asio::write(client_, boost::asio::buffer(bytes));
    Run();
  }
  // Moves the clock to `at` after the connection started, completing what falls due.
  void At(FakeClock::duration at) {
    FakeClock::now_ = start_ + at;
    while (FakeTimer::CompleteDue()) Run();
  }
  // Waits (in real time, bounded) for what a handler thread hands back.
  bool RunUntilAnswered(size_t answers) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host.answers.size() < answers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      Run();
    }
    return host.answers.size() >= answers;
  }
  // What the client has received since the last call.
  std::string Take() { return std::exchange(received_, ""); }
  // The server's end is closed, and its coroutine is done.
  bool closed() const { return closed_ && done_; }

 private:
  void Read() {
    client_.async_read_some(boost::asio::buffer(chunk_),
                            [this](const boost::system::error_code& ec, size_t n) {
                              received_.append(chunk_, n);
                              if (ec) {
                                closed_ = true;
                                return;
                              }
                              Read();
                            });
  }
  void Run() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
  }

  boost::asio::io_context io_;
  TestStream client_{io_};
  TestStream server_{io_};
  std::shared_ptr<Router> router_;
  HttpServerOptions options_;
  BoundedRunner pool_{BoundedRunner::kNoCap, 1s, BoundedRunner::NoThread::kWait};
  FakeClock::time_point start_;
  char chunk_[4096];
  std::string received_;
  bool closed_ = false;
  bool done_ = false;

 public:
  TestHost host;
};

// The answer ResponseToBeast writes for a handler's text.
std::string TextAnswer(std::string_view status_line, std::string_view body,
                       std::string_view after_length = "") {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(after_length) +
         "\r\n" + std::string(body);
}

// The bare answer to a request that could not be read.
std::string ReadFailureAnswer(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Pipelined requests are answered in turn on one connection, which stays open until a
// request asks to close it (then it closes at once, without lingering); each answer is
// logged with the time the test's clock says it took.
TEST(ConnectionLoopTest, KeepsTheConnectionUntilARequestClosesIt) {
  Loop loop;
  loop.Send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /timed HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(loop.Take(), TextAnswer("200 OK", "ok") +
                             TextAnswer("404 Not Found", "404 page not found") +
                             TextAnswer("200 OK", "body=abc") + TextAnswer("200 OK", "timed"));
  EXPECT_FALSE(loop.closed());

  loop.Send("GET /pooled HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(loop.RunUntilAnswered(5));
  EXPECT_EQ(loop.Take(), TextAnswer("200 OK", "pooled"));
  EXPECT_FALSE(loop.closed());

  loop.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(loop.Take(), TextAnswer("200 OK", "ok", "Connection: close\r\n"));
  EXPECT_TRUE(loop.closed());

  const std::string remote = "10.0.0.1:4000";
  EXPECT_EQ(loop.host.answers, (std::vector<Logged>{{200, 0ms, remote, "GET", "/health"},
                                                    {404, 0ms, remote, "GET", "/nope"},
                                                    {200, 0ms, remote, "POST", "/echo"},
                                                    {200, 5ms, remote, "GET", "/timed"},
                                                    {200, 0ms, remote, "GET", "/pooled"},
                                                    {200, 0ms, remote, "GET", "/health"}}));
  EXPECT_EQ(loop.host.opened, 1);
  EXPECT_EQ(loop.host.closed, std::vector<uint64_t>{7});
}

// A request refused on its head, or one that cannot be read, is answered without a byte of
// its body read and without "100 Continue"; nothing more is served on the connection, which
// reads and drops what the client still sends for two seconds, then closes.
TEST(ConnectionLoopTest, RefusalsAreAnsweredOnTheHeadAndTheConnectionClosesAfterTwoSeconds) {
  // Beast moves "Connection: close" behind the length when it marks the answer as the last.
  const std::string close = "Connection: close\r\n";
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nDate: " +
      std::string(kDate) + "\r\nContent-Length: 29\r\n" + close +
      "\r\n{\"Message\":\"Invalid request\"}";
  struct Case {
    std::string what, request, answer;
  } cases[] = {
      {"gate refuses",
       "POST /api/power/on HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 1000\r\n\r\n",
       refused},
      {"gate refuses a request without a body", "POST /api/power/on HTTP/1.1\r\nHost: x\r\n\r\n",
       refused},
      {"unknown path with a body to come",
       "POST /nope HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       TextAnswer("404 Not Found", "404 page not found", close)},
      {"open route, announced body over its budget",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n",
       TextAnswer("413 Payload Too Large", "413 Request Entity Too Large", close)},
      {"open route, chunked body over its budget",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" +
           std::string(17, 'b') + "\r\n0\r\n\r\n",
       ReadFailureAnswer("413 Payload Too Large", "413 Request Entity Too Large")},
      {"head over the limit", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'v'),
       ReadFailureAnswer("431 Request Header Fields Too Large",
                         "431 Request Header Fields Too Large")},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n",
       ReadFailureAnswer("400 Bad Request", "400 Bad Request")},
      {"malformed escape in the path", "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       ReadFailureAnswer("400 Bad Request", "400 Bad Request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    loop.At(0s);
    loop.Send(c.request);
    EXPECT_EQ(loop.Take(), c.answer);
    // Lingering: the client may still send; nothing of it is answered.
    loop.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    loop.At(2s - 1ms);
    EXPECT_FALSE(loop.closed());
    loop.At(2s);
    EXPECT_TRUE(loop.closed());
    EXPECT_EQ(loop.Take(), "");
  }

  // A client that goes on sending past a MiB is cut off at once.
  Loop loop;
  loop.At(0s);
  loop.Send(cases[0].request);
  EXPECT_EQ(loop.Take(), cases[0].answer);
  loop.Send(std::string(1024 * 1024, 'x'));
  EXPECT_TRUE(loop.closed());
}

// "100 Continue" is sent only once the head has been let through, and the answer follows the
// body.
TEST(ConnectionLoopTest, ContinueOnlyAfterTheHeadIsLetThrough) {
  Loop loop;
  loop.Send(
      "POST /api/power/on HTTP/1.1\r\nHost: x\r\nAuthorization: let-me-in\r\n"
      "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(loop.Take(), "HTTP/1.1 100 Continue\r\n\r\n");
  loop.Send("{}");
  EXPECT_EQ(loop.Take(), TextAnswer("200 OK", "powered"));
  EXPECT_FALSE(loop.closed());
}

// The first head must arrive within the header deadline, trickle as it may; a body within the
// transfer deadline from its head; the next head within the idle deadline from the previous
// answer. The connection is closed when one passes, and not a millisecond earlier.
TEST(ConnectionLoopTest, DeadlinesCloseStalledConnections) {
  struct Step {
    FakeClock::duration at;
    std::string bytes;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    FakeClock::duration closes_at;
    std::string received;
  } cases[] = {
      {"silent", {}, 10s, ""},
      {"head trickling in",
       {{0s, "GET /health HTTP/1.1\r\n"}, {4s, "Host: x\r\n"}, {9s, "X-More: y\r\n"}},
       10s,
       ""},
      {"body never sent",
       {{1s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"}},
       31s,
       ""},
      {"idle after an answer",
       {{3s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}},
       23s,
       TextAnswer("200 OK", "ok")},
      {"idle counted from the last answer",
       {{0s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
        {19s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}},
       39s,
       TextAnswer("200 OK", "ok") + TextAnswer("200 OK", "ok")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    for (const auto& step : c.steps) {
      loop.At(step.at);
      loop.Send(step.bytes);
    }
    loop.At(c.closes_at - 1ms);
    EXPECT_FALSE(loop.closed());
    loop.At(c.closes_at);
    EXPECT_TRUE(loop.closed());
    EXPECT_EQ(loop.Take(), c.received);
    EXPECT_EQ(loop.host.closed, std::vector<uint64_t>{7});
  }
}

}  // namespace
}  // namespace vardel::net
