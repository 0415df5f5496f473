/*
 * Tests the manager that follows install and discard jobs by polling their status and reporting
 * changes to the control plane. A typical test registers watches, scripts one answer per serial
 * number, moves a hand-driven clock past the poll interval and calls RunOnce. It then compares the
 * polls and reports that the fakes recorded, and what Describe still lists, with what it expects.
 * The fakes and the clock lock their records because some tests run passes on another thread. The
 * fixture builds its manager on first use, so a test that swaps the fakes must also reset the
 * manager.
 */
#include "netinstall/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"

namespace vardel::netinstall {
namespace {

using namespace std::chrono_literals;

const JobKindInfo& kInstall = KindInfo(JobKind::Install);
const JobKindInfo& kDiscard = KindInfo(JobKind::Discard);

// Time stands still except when Advance is called, so a watch's age at a pass is an exact number
// and no test has to sleep through a poll interval. The mutex is needed because a pass on another
// thread may read the time while the test moves it.
class FakeClock {
 public:
  SysTime Now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // The returned function holds a pointer to this clock, not a copy of the time, so later Advance
  // calls are seen through it. The clock must outlive every manager that was given it.
  ClockFn Fn() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  SysTime now_ = SysTime(std::chrono::seconds(1700000000));
};

// The install service as the watchdogs see it: one scripted answer per serial number.
class FakeSource : public JobStatusSource {
 public:
  struct Call {
    std::string type;
    std::string sn;
  };
  // Called during a poll, before the answer is returned.
  std::function<void(const std::string& sn)> during_poll;

  // An answer is not used up by a poll: it is given again on each later poll of that number until
  // another call replaces it.
  void Answer(const std::string& sn, Result<std::string> r) {
    std::lock_guard lk(mu_);
    answers_[sn] = std::move(r);
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  Result<JobStatus> GetJobStatus(const JobKindInfo& kind, const std::string& sn) override {
    Result<std::string> r = poll(std::string(kind.name), sn);
    return {{r.value, ""}, r.err};
  }

 private:
  // The call is recorded before the answer is looked up, so polls of unscripted numbers count too.
  // Such a number gets a default Result, not a failure of the test.
  Result<std::string> poll(const std::string& type, const std::string& sn) {
    Result<std::string> r;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({type, sn});
      auto it = answers_.find(sn);
      if (it != answers_.end()) r = it->second;
    }
    // Runs after the lock is released and the answer copied. The hook may therefore block or call
    // back into the manager or this fake, and a new Answer set from inside it takes effect only
    // from the next poll. The hook itself is read without the lock, so set it before any pass
    // starts.
    if (during_poll) during_poll(sn);
    return r;
  }
  std::mutex mu_;
  std::map<std::string, Result<std::string>> answers_;
  std::vector<Call> calls_;
};

// The control plane: records every report and answers from a script.
class FakeReporter : public StatusReporter {
 public:
  struct Report {
    std::string type, name, sn, status;
    bool operator==(const Report&) const = default;
  };
  // Returned for every report until changed. It is read outside the lock, so set it before the
  // pass that will report. By default the control plane accepts with a 200.
  Result<net::HttpResponse> answer{net::HttpResponse{200, {}, "ok", {}}, Error()};

  std::vector<Report> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Returns as soon as the count is reached; the 10 s of real time only bound a run in which the
  // reports do not come, and then the result is false. True means the reports were recorded, not
  // that the manager has finished acting on them.
  bool WaitForReports(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reports_.size() >= n; });
  }
  Result<net::HttpResponse> ReportStatus(const JobKindInfo& kind, const std::string& name,
                                         const std::string& sn,
                                         const std::string& status) override {
    return record({std::string(kind.name), name, sn, status});
  }

 private:
  // Stores the report before returning the scripted answer, so a report that is answered with an
  // error still shows up in Reports.
  Result<net::HttpResponse> record(Report r) {
    {
      std::lock_guard lk(mu_);
      reports_.push_back(std::move(r));
    }
    cv_.notify_all();
    return answer;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

class WatchDogTest : public ::testing::Test {
 protected:
  WatchDogTest()
      : source_(std::make_shared<FakeSource>()), reporter_(std::make_shared<FakeReporter>()) {}

  // Built on the first call from whatever source_ and reporter_ hold at that moment. To switch to
  // new fakes a test assigns them, calls mgr_.reset() and lets the next call build another
  // manager. Creation is not guarded by a lock, so a test with a second thread makes its first
  // call before starting that thread.
  WatchDogManager& Manager() {
    if (!mgr_) {
      WatchDogOptions opts;
      opts.clock = clock_.Fn();
      mgr_ = std::make_unique<WatchDogManager>(source_, reporter_, opts);
    }
    return *mgr_;
  }

  // The one watch of a serial number as Describe shows it; nullopt when there is none.
  std::optional<std::map<std::string, std::string>> Watch(const std::string& sn) {
    for (auto& m : Manager().Describe()) {
      if (m["sn"] == sn) return m;
    }
    return std::nullopt;
  }

  // Formats with the same function the table test uses for its expected times, so the comparison
  // holds in whatever time zone the tests run.
  std::string At(std::chrono::milliseconds since_start) {
    return Rfc3339Local(start_ + since_start);
  }

  FakeClock clock_;
  // Initialized from clock_, which therefore has to be declared above it.
  const SysTime start_ = clock_.Now();
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<FakeReporter> reporter_;
  // Declared last so that it is destroyed first, while the clock its options point into still
  // exists.
  std::unique_ptr<WatchDogManager> mgr_;
};

// One row of the pass table. A field that a row leaves out is still checked: the defaults expect
// no poll, no report and a watch that is gone after the pass. An answer holding an error or an
// empty status differs from nullopt, since in those cases a poll must take place.
struct PassCase {
  std::string name;
  std::string type;                                // watch type
  std::vector<std::string> pushes = {};            // pushed (matching type) before the pass
  std::chrono::milliseconds elapsed{};             // clock advance before the pass
  std::optional<Result<std::string>> answer = {};  // poll answer; nullopt: not expected to poll
  std::vector<std::string> reported = {};          // statuses reported to the control plane
  bool kept = false;                               // watch still there after the pass
  std::string status = {};                         // its status after the pass (when kept)
  bool touched = false;                            // TouchAt moved to the pass time
  bool updated = false;                            // UpdatedAt moved to the pass time
};

TEST_F(WatchDogTest, OnePassTable) {
  // One second past the limits of the two types. The limit itself is not enough: the row "install
  // not yet due" advances exactly 60 s and expects no poll.
  const auto kDue = 61s, kDiscardDue = 301s;
  const std::vector<PassCase> cases = {
      {.name = "same status touches",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"Pending", {}},
       .kept = true,
       .status = "Pending",
       .touched = true},
      {.name = "new status reported",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"Installing", {}},
       .reported = {"Installing"},
       .kept = true,
       .status = "Installing",
       .touched = true,
       .updated = true},
      {.name = "finished reported and removed",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"Finished", {}},
       .reported = {"Finished"}},
      {.name = "failed reported and removed",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"Failed", {}},
       .reported = {"Failed"}},
      {.name = "not found removed silently",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"NotFound", {}}},
      {.name = "poll error keeps it untouched",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"", Error("connection refused")},
       .kept = true,
       .status = "Pending"},
      {.name = "empty status keeps it untouched",
       .type = "install",
       .elapsed = kDue,
       .answer = Result<std::string>{"", {}},
       .kept = true,
       .status = "Pending"},
      {.name = "install not yet due",
       .type = "install",
       .elapsed = 60s,
       .kept = true,
       .status = "Pending"},
      {.name = "discard not due after a minute",
       .type = "discard",
       .elapsed = kDue,
       .kept = true,
       .status = "Pending"},
      {.name = "discard due after five minutes",
       .type = "discard",
       .elapsed = kDiscardDue,
       .answer = Result<std::string>{"Erasing", {}},
       .reported = {"Erasing"},
       .kept = true,
       .status = "Erasing",
       .touched = true,
       .updated = true},
      {.name = "discard finished",
       .type = "discard",
       .elapsed = kDiscardDue,
       .answer = Result<std::string>{"Finished", {}},
       .reported = {"Finished"}},
      {.name = "pushed finished removed without poll",
       .type = "install",
       .pushes = {"Finished"},
       .elapsed = kDue},
      {.name = "push after failed ignored",
       .type = "discard",
       .pushes = {"Failed", "Erasing"},
       .elapsed = kDiscardDue},
      {.name = "poll confirming a pushed status reports nothing",
       .type = "install",
       .pushes = {"Installing"},
       .elapsed = kDue,
       .answer = Result<std::string>{"Installing", {}},
       .kept = true,
       .status = "Installing",
       .touched = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets new fakes and a new manager, so no watch or recorded call carries over. The
    // clock is the one thing that runs on, which is why t0 is read anew for each row instead of
    // using start_.
    source_ = std::make_shared<FakeSource>();
    reporter_ = std::make_shared<FakeReporter>();
    mgr_.reset();
    const SysTime t0 = clock_.Now();
    const std::string sn = "SN-1";
    if (c.type == "install") {
      Manager().Watch(kInstall, "node-1", sn);
    } else {
      Manager().Watch(kDiscard, "node-1", sn);
    }
    for (const auto& s : c.pushes) {
      if (c.type == "install") {
        Manager().UpdateStatus(kInstall, sn, s);
      } else {
        Manager().UpdateStatus(kDiscard, sn, s);
      }
    }
    if (c.answer) {
      source_->Answer(sn, *c.answer);
    } else {
      // A row that expects no poll still gets an answer, with a status no row uses. A stray poll
      // would then show up twice: in the number of calls and as a reported status.
      source_->Answer(sn, Result<std::string>{"Unexpected", {}});
    }
    clock_.Advance(c.elapsed);
    const SysTime pass_at = clock_.Now();
    Manager().RunOnce();

    EXPECT_EQ(source_->Calls().size(), c.answer ? 1u : 0u);
    for (const auto& call : source_->Calls()) {
      EXPECT_EQ(call.type, c.type);
      EXPECT_EQ(call.sn, sn);
    }
    std::vector<FakeReporter::Report> want;
    for (const auto& s : c.reported) want.push_back({c.type, "node-1", sn, s});
    EXPECT_EQ(reporter_->Reports(), want);

    auto w = Watch(sn);
    // An ASSERT returns from the whole test, so the rows after a mismatch here are not run. The
    // trace set above names the row.
    ASSERT_EQ(w.has_value(), c.kept);
    if (!w) continue;
    EXPECT_EQ((*w)["type"], c.type);
    EXPECT_EQ((*w)["server_name"], "node-1");
    EXPECT_EQ((*w)["status"], c.status);
    // Creation and pushes happen at t0.
    EXPECT_EQ((*w)["touch_at"], Rfc3339Local(c.touched ? pass_at : t0));
    EXPECT_EQ((*w)["updated_at"], Rfc3339Local(c.updated ? pass_at : t0));
  }
}

// With passes one period apart and a poll that takes a moment, an unchanged install job is
// polled every second pass and a discard job every sixth.
TEST_F(WatchDogTest, PollCadenceFollowsLastTouch) {
  source_->Answer("I", Result<std::string>{"Installing", {}});
  source_->Answer("D", Result<std::string>{"Erasing", {}});
  // Each poll costs 10 ms of clock time, so time moves within a pass as it would with a real
  // service.
  source_->during_poll = [this](const std::string&) { clock_.Advance(10ms); };
  Manager().Watch(kInstall, "n1", "I");
  Manager().Watch(kDiscard, "n2", "D");
  // The watches already hold the status the polls will return, so no pass has a change to report
  // and only the cadence is under test.
  Manager().UpdateStatus(kInstall, "I", "Installing");
  Manager().UpdateStatus(kDiscard, "D", "Erasing");

  std::vector<int> install_passes, discard_passes;
  const SysTime t0 = clock_.Now();
  for (int pass = 1; pass <= 12; ++pass) {
    // The 5 ms put each pass just beyond a multiple of the period. Pass 1 runs at 60.005 s, more
    // than 60 s after the start, so the install job is polled and touched then or slightly later.
    // Pass 2 at 120.005 s sees an age of at most 60 s and skips it; pass 3 sees about 120 s and
    // polls again.
    const auto target = t0 + pass * 60s + 5ms;
    // Advances by what is left up to the target, not by a full period, so the time spent in polls
    // does not add up from pass to pass.
    clock_.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(target - clock_.Now()));
    const size_t before = source_->Calls().size();
    Manager().RunOnce();
    auto calls = source_->Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      (calls[i].type == "install" ? install_passes : discard_passes).push_back(pass);
    }
  }
  EXPECT_EQ(install_passes, (std::vector<int>{1, 3, 5, 7, 9, 11}));
  // Pass 5 runs at 300.005 s, just over the 300 s limit. Pass 10 comes at most 300 s after that
  // touch and is skipped, so the next poll falls to pass 11.
  EXPECT_EQ(discard_passes, (std::vector<int>{5, 11}));
  EXPECT_TRUE(reporter_->Reports().empty());
}

TEST_F(WatchDogTest, FailingServiceIsPolledEveryPassAndNothingIsRemoved) {
  source_->Answer("A", Result<std::string>{"", Error("Get \"http://x\": connection refused")});
  source_->Answer("B", Result<std::string>{"", Error("unexpected end of JSON input")});
  Manager().Watch(kInstall, "n1", "A");
  Manager().Watch(kInstall, "n2", "B");
  clock_.Advance(61s);
  Manager().RunOnce();
  // The clock has not moved since the first pass. Both watches are due again only because a failed
  // poll leaves their touch time alone: two watches in two passes make the 4 calls.
  Manager().RunOnce();
  EXPECT_EQ(source_->Calls().size(), 4u);
  EXPECT_EQ(Manager().Describe().size(), 2u);
  EXPECT_TRUE(reporter_->Reports().empty());
}

TEST_F(WatchDogTest, FailedReportIsNotRepeated) {
  for (const auto& answer :
       {Result<net::HttpResponse>{net::HttpResponse{500, {}, "boom", {}}, Error()},
        Result<net::HttpResponse>{net::HttpResponse{}, Error("dial tcp: refused")}}) {
    SCOPED_TRACE(answer.err ? "transport error" : "status 500");
    reporter_ = std::make_shared<FakeReporter>();
    reporter_->answer = answer;
    source_ = std::make_shared<FakeSource>();
    mgr_.reset();
    source_->Answer("S", Result<std::string>{"Installing", {}});
    Manager().Watch(kInstall, "n", "S");
    clock_.Advance(61s);
    Manager().RunOnce();
    clock_.Advance(61s);
    // The first pass stores Installing even though its report failed. This pass polls the same
    // status, sees no change and sends nothing, hence 2 polls but 1 report.
    Manager().RunOnce();
    EXPECT_EQ(source_->Calls().size(), 2u);
    EXPECT_EQ(reporter_->Reports().size(), 1u);
    EXPECT_EQ((*Watch("S"))["status"], "Installing");
  }
}

TEST_F(WatchDogTest, SecondWatchOfSameTypeKeepsTheFirst) {
  Manager().Watch(kInstall, "first", "S");
  Manager().UpdateStatus(kInstall, "S", "Installing");
  const auto before = *Watch("S");
  clock_.Advance(30s);
  Manager().Watch(kInstall, "second", "S");
  // Compares the whole description, times included: the second Watch 30 s later must not rename,
  // reset or touch the watch.
  EXPECT_EQ(*Watch("S"), before);
  EXPECT_EQ(before.at("server_name"), "first");
  EXPECT_EQ(before.at("status"), "Installing");

  // The other type does replace it. The new watch starts over at Pending with its own name and
  // times, and the list still holds one entry for the number.
  Manager().Watch(kDiscard, "third", "S");
  auto now = *Watch("S");
  EXPECT_EQ(now["type"], "discard");
  EXPECT_EQ(now["server_name"], "third");
  EXPECT_EQ(now["status"], "Pending");
  EXPECT_EQ(now["updated_at"], At(30s));
  EXPECT_EQ(Manager().Describe().size(), 1u);
}

TEST_F(WatchDogTest, PushesOnlyReachWatchesOfTheirType) {
  Manager().Watch(kInstall, "n1", "I");
  Manager().Watch(kDiscard, "n2", "D");
  // Three pushes that must change nothing: two with the wrong type for the number, and one for a
  // number without a watch, which must not create one.
  Manager().UpdateStatus(kDiscard, "I", "Erasing");
  Manager().UpdateStatus(kInstall, "D", "Installing");
  Manager().UpdateStatus(kInstall, "unknown", "Installing");
  EXPECT_EQ((*Watch("I"))["status"], "Pending");
  EXPECT_EQ((*Watch("D"))["status"], "Pending");
  EXPECT_FALSE(Watch("unknown").has_value());

  clock_.Advance(5s);
  // A matching push moves both times, so it also puts off the next poll. It is not passed on to
  // the control plane, as the empty report list below shows.
  Manager().UpdateStatus(kInstall, "I", "Installing");
  auto w = *Watch("I");
  EXPECT_EQ(w["status"], "Installing");
  EXPECT_EQ(w["updated_at"], At(5s));
  EXPECT_EQ(w["touch_at"], At(5s));
  EXPECT_TRUE(reporter_->Reports().empty());

  Manager().UpdateStatus(kDiscard, "D", "Failed");
  // Failed is final. The watch stays listed until a pass removes it, but a later push can no
  // longer change its status.
  Manager().UpdateStatus(kDiscard, "D", "Erasing");
  EXPECT_EQ((*Watch("D"))["status"], "Failed");
}

// A watch that ends while another job for the same server starts must not take the new
// watch with it.
TEST_F(WatchDogTest, RemovalSparesAWatchStartedDuringThePass) {
  struct Case {
    std::string name;
    // Run from inside the poll of the old watch, on the thread that is in RunOnce. It calls Watch
    // and Clean there, so the manager must not hold a lock those need while it polls.
    std::function<void(WatchDogManager&)> meanwhile;
    std::string type_after;
  };
  const std::vector<Case> cases = {
      {"replaced by the other type", [](WatchDogManager& m) { m.Watch(kDiscard, "n-new", "S"); },
       "discard"},
      {"cleaned and watched again",
       [](WatchDogManager& m) {
         // The new watch has the same number and the same type as the old one, so a removal that
         // compared only those two would take the wrong watch.
         m.Clean();
         m.Watch(kInstall, "n-new", "S");
       },
       "install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_shared<FakeSource>();
    reporter_ = std::make_shared<FakeReporter>();
    mgr_.reset();
    Manager().Watch(kInstall, "n-old", "S");
    source_->Answer("S", Result<std::string>{"Finished", {}});
    source_->during_poll = [&](const std::string&) { c.meanwhile(Manager()); };
    clock_.Advance(61s);
    Manager().RunOnce();
    // The old job's end is still reported under its old name, although its watch had left the
    // manager by the time the answer came.
    EXPECT_EQ(reporter_->Reports(),
              (std::vector<FakeReporter::Report>{{"install", "n-old", "S", "Finished"}}));
    auto w = Watch("S");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ((*w)["type"], c.type_after);
    EXPECT_EQ((*w)["server_name"], "n-new");
    EXPECT_EQ((*w)["status"], "Pending");
  }
}

// While a poll hangs, the other operations go on.
TEST_F(WatchDogTest, SlowPollBlocksNoOtherCaller) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  source_->Answer("S", Result<std::string>{"Installing", {}});
  // Holds the pass inside its poll until the test sets release. Both flags are guarded by mu, and
  // the wait gives mu up so that the test thread can take it.
  source_->during_poll = [&](const std::string&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  Manager().Watch(kInstall, "n", "S");
  clock_.Advance(61s);
  std::thread pass([&] { Manager().RunOnce(); });
  {
    std::unique_lock lk(mu);
    // Without this wait the calls below could run before the pass reaches its poll, and the test
    // would pass without proving anything.
    cv.wait(lk, [&] { return entered; });
  }
  Manager().Watch(kDiscard, "n2", "T");
  Manager().UpdateStatus(kDiscard, "T", "Erasing");
  // An EXPECT, not an ASSERT: an early return would leave the pass thread blocked and not joined,
  // and destroying it in that state ends the process.
  EXPECT_EQ(Manager().Describe().size(), 2u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  pass.join();
  // The one report is Installing for S. The status of T came by push, and pushes are not reported.
  EXPECT_EQ(reporter_->Reports().size(), 1u);
}

TEST_F(WatchDogTest, DescribeAndClean) {
  EXPECT_TRUE(Manager().Describe().empty());
  Manager().Watch(kInstall, "node-a", "A");
  clock_.Advance(2s);
  Manager().Watch(kDiscard, "node-b", "B");
  auto list = Manager().Describe();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> want_b = {
      {"type", "discard"},   {"server_name", "node-b"}, {"sn", "B"},
      {"status", "Pending"}, {"updated_at", At(2s)},    {"touch_at", At(2s)}};
  EXPECT_EQ(*Watch("B"), want_b);
  EXPECT_EQ((*Watch("A"))["updated_at"], At(0s));

  Manager().Clean();
  EXPECT_TRUE(Manager().Describe().empty());
  // Longer than the limit of either type, so a watch that survived Clean would be polled in the
  // next pass.
  clock_.Advance(400s);
  Manager().RunOnce();
  EXPECT_TRUE(source_->Calls().empty());
  EXPECT_TRUE(reporter_->Reports().empty());
}

// The background loop runs passes on its own and stops when asked.
TEST_F(WatchDogTest, LoopPollsReportsAndRemoves) {
  // Uses a manager of its own because the fixture's always takes the default periods.
  WatchDogOptions opts;
  opts.pass_period = 2ms;
  opts.poll_interval = 0ms;
  opts.clock = clock_.Fn();
  WatchDogManager mgr(source_, reporter_, opts);
  source_->Answer("S", Result<std::string>{"Finished", {}});
  source_->during_poll = [this](const std::string&) { clock_.Advance(1ms); };
  mgr.Watch(kInstall, "n", "S");
  // With an interval of 0 the age must still be greater than 0, and the fake clock does not move
  // by itself. This step makes the watch 1 ms old, so that the loop finds it due.
  clock_.Advance(1ms);
  mgr.Start();
  // Wakes while the reporting pass is still running, so the watch may still be listed at this
  // point. Stop has to come before the check of Describe.
  ASSERT_TRUE(reporter_->WaitForReports(1));
  mgr.Stop();  // waits for the pass under way, which removes the watch
  EXPECT_TRUE(mgr.Describe().empty());
  mgr.Stop();  // a second Stop is harmless
  EXPECT_EQ(reporter_->Reports(),
            (std::vector<FakeReporter::Report>{{"install", "n", "S", "Finished"}}));
}

}  // namespace
}  // namespace vardel::netinstall

namespace vardel::netinstall {
namespace {

using vardel::testing::ParseLogLines;

TEST_F(WatchDogTest, ReportAndRemovalLines) {
  struct Case {
    std::string type;
    Result<net::HttpResponse> answer;
    std::string line;
  };
  // Each answer kind has its own wording: a 200 gives the code, a comma and the body; another code
  // gives the code and body without a comma; a transport error gives only its own text.
  const std::vector<Case> cases = {
      {"install",
       {net::HttpResponse{200, {}, "ok", {}}, Error()},
       "Update install status [Finished] to vardel-api success: 200, ok"},
      {"install",
       {net::HttpResponse{502, {}, "bad gateway", {}}, Error()},
       "Update install status [Finished] to vardel-api got error: 502 bad gateway"},
      {"install",
       {net::HttpResponse{}, Error("Post \"https://cp/x\": timeout")},
       "Update install status [Finished] to vardel-api got error: Post \"https://cp/x\": "
       "timeout"},
      {"discard",
       {net::HttpResponse{200, {}, "{}", {}}, Error()},
       "Update discard status [Finished] to vardel-api success: 200, {}"},
      {"discard",
       {net::HttpResponse{403, {}, "denied", {}}, Error()},
       "Update discard status [Finished] to vardel-api got error: 403 denied"},
      {"discard",
       {net::HttpResponse{}, Error("refused")},
       "Update discard status [Finished] to vardel-api got error: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    source_ = std::make_shared<FakeSource>();
    reporter_ = std::make_shared<FakeReporter>();
    reporter_->answer = c.answer;
    mgr_.reset();
    source_->Answer("SN 9", Result<std::string>{"Finished", {}});
    if (c.type == "install") {
      Manager().Watch(kInstall, "n", "SN 9");
    } else {
      Manager().Watch(kDiscard, "n", "SN 9");
    }
    // Past the limits of both types, so one advance serves every case.
    clock_.Advance(301s);
    ::testing::internal::CaptureStderr();
    Manager().RunOnce();
    const auto lines = ParseLogLines(::testing::internal::GetCapturedStderr());
    // The order counts: the report line comes first, then the removal. The second line is expected
    // in the failing cases too, so a report that fails does not keep a finished watch. Both
    // outcomes of a report are logged with the letter E.
    const std::vector<std::pair<char, std::string>> want = {
        {'E', c.line}, {'I', "Watchdog for server [SN 9] net " + c.type + " is out"}};
    EXPECT_EQ(lines, want);
  }

  // The scripted error already begins with nearly the same words that the manager puts in front of
  // it, which is why the expected line contains them twice.
  source_->Answer("SN 9", Result<std::string>{"", Error("get net install status got error: x")});
  // Reuses the manager of the last case. Its discard watch of this number was removed in that
  // pass, so this starts a new watch.
  Manager().Watch(kInstall, "n", "SN 9");
  clock_.Advance(61s);
  ::testing::internal::CaptureStderr();
  Manager().RunOnce();
  EXPECT_EQ(ParseLogLines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::pair<char, std::string>>{
                {'E', "Get net install status got error: get net install status got error: x"}}));
}

}  // namespace
}  // namespace vardel::netinstall

namespace vardel::netinstall {
namespace {

// Whoever needs to act when a job ends (the virtual media of its install) hears of every
// watch that goes, however it goes, once, with the last status seen.
TEST_F(WatchDogTest, EveryEndedWatchIsHeardOnce) {
  std::vector<std::string> ended;
  Manager().SetJobEndHandler(
      [&](const JobKindInfo& kind, const std::string& sn, const std::string& status) {
        ended.push_back(std::string(kind.name) + "/" + sn + "/" + status);
      });
  Manager().Watch(kInstall, "n1", "SN-done");
  Manager().Watch(kInstall, "n2", "SN-failed");
  Manager().Watch(kInstall, "n3", "SN-gone");
  Manager().Watch(kInstall, "n4", "SN-running");
  Manager().Watch(kDiscard, "n5", "SN-replaced");
  Manager().Watch(kInstall, "n5", "SN-replaced");  // the discard's watch goes
  // Checked straight after Watch returns: the handler for the replaced watch runs within that call
  // and not in a later pass.
  EXPECT_EQ(ended, std::vector<std::string>{"discard/SN-replaced/Pending"});
  Manager().Watch(kInstall, "n5", "SN-replaced");  // the same type: kept, nothing ends

  source_->Answer("SN-done", {"Finished", {}});
  source_->Answer("SN-failed", {"Failed", {}});
  source_->Answer("SN-gone", {"NotFound", {}});
  source_->Answer("SN-running", {"Installing", {}});
  source_->Answer("SN-replaced", {"Installing", {}});
  clock_.Advance(61s);
  // Drops the entry of the replaced discard, so the next comparison covers the pass alone.
  ended.clear();
  Manager().RunOnce();
  // Sorted because the test does not depend on the order in which one pass ends its watches.
  // NotFound reaches the handler even though it is not reported to the control plane.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"install/SN-done/Finished", "install/SN-failed/Failed",
                                             "install/SN-gone/NotFound"}));
  ended.clear();
  Manager().RunOnce();  // nothing more ended
  EXPECT_TRUE(ended.empty());
  // Clean ends the two watches that are left. They are heard with Installing, the status of their
  // last poll, not with the Pending they began with.
  Manager().Clean();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"install/SN-replaced/Installing",
                                             "install/SN-running/Installing"}));
}

}  // namespace
}  // namespace vardel::netinstall
