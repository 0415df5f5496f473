// The Redfish event logs read incrementally from a scripted BMC: the system's and its
// manager's SEL and Event logs, paged, listed newest or oldest first, grown, wrapped and
// cleared between reads, and what a rude BMC lists (thousands of entries, huge messages,
// pages that link back).

#include "bmc/redfish_event_log.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "redfish_test_util.h"

namespace vardel::bmc {
namespace {

using redfish_test::Answer;
using redfish_test::MakeDriver;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Serves two changeable logs over a fake HTTP server and checks what a RedfishManager reports from
// them. SetUp scripts the links leading from the system to its SEL and, through its manager, to
// the Event log, and ServedLog pages out the entries behind them. Each read returns new entries
// together with marks, and passing those marks to the next read is what makes it incremental.
// Tests change a log between reads, then check ids, order, the reset flag and the number of
// requests. The last test needs no server and runs the record filters on plain JSON.
constexpr const char* kSys = "/redfish/v1/Systems/1";
constexpr const char* kSysLogs = "/redfish/v1/Systems/1/LogServices";
constexpr const char* kSel = "/redfish/v1/Systems/1/LogServices/SEL";
constexpr const char* kSelEntries = "/redfish/v1/Systems/1/LogServices/SEL/Entries";
constexpr const char* kMgr = "/redfish/v1/Managers/1";
constexpr const char* kMgrLogs = "/redfish/v1/Managers/1/LogServices";
constexpr const char* kEvents = "/redfish/v1/Managers/1/LogServices/Event";
constexpr const char* kEventEntries = "/redfish/v1/Managers/1/LogServices/Event/Entries";
constexpr const char* kOem = "/redfish/v1/Managers/1/LogServices/Lclog";

Json Link(const std::string& path) { return {{"@odata.id", path}}; }

// Turns n seconds after midnight into a time on one fixed day, so a larger n is always later: 3661
// gives 01:01:01. Values must stay below 86400 for the hour to be valid.
std::string Time(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2027-01-05T%02d:%02d:%02d+00:00", n / 3600, n / 60 % 60, n % 60);
  return buf;
}

// A log the test changes between reads, served in pages of `page` entries.
struct ServedLog {
  std::mutex mu;
  std::vector<Json> entries;  // oldest first
  bool newest_first = false;
  size_t page = 4;

  // Without `at` the id doubles as the time, so id order and time order agree. Pass `at` to pull
  // them apart.
  void Write(int id, const std::string& severity = "OK", int at = -1) {
    std::lock_guard lock(mu);
    // The link and type name the SEL even for entries of events_, so the log named in a report has
    // to come from the service that was read, not from the entry.
    entries.push_back({{"@odata.id", std::string(kSelEntries) + "/" + std::to_string(id)},
                       {"Id", std::to_string(id)},
                       {"EntryType", "SEL"},
                       {"Created", Time(at < 0 ? id : at)},
                       {"Severity", severity},
                       {"MessageId", "Event.1.0.Test"},
                       {"Message", "entry " + std::to_string(id)}});
  }
  void Clear() {
    std::lock_guard lock(mu);
    entries.clear();
  }
  // A ring of `keep`: the oldest ones go.
  void Trim(size_t keep) {
    std::lock_guard lock(mu);
    // The size check keeps end() - keep inside the vector; a log that is already short enough is
    // left alone.
    if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - keep);
  }
  // Answers one page, where a request without a page number means page 0. Ten entries in pages of
  // 4 come as 4, 4 and 2, and only the first two pages carry a next link. A page past the end is
  // an empty list.
  ScriptedAnswer Serve(const std::string& base, const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const std::string p = r.QueryValue("page");
    const size_t first = (p.empty() ? 0 : std::stoul(p)) * page;
    const size_t n = entries.size();
    Json body = {{"Members@odata.count", n}, {"Members", Json::array()}};
    for (size_t i = first; i < n && i < first + page; ++i) {
      // Entries stay stored oldest first and only the index is mirrored: with ten entries, i = 0
      // picks entry 9 when the newest go first.
      body["Members"].push_back(entries[newest_first ? n - 1 - i : i]);
    }
    // The test is strict so that a log ending exactly on a page boundary does not link to an empty
    // page.
    if (first + page < n) {
      body["Members@odata.nextLink"] = base + "?page=" + std::to_string(first / page + 1);
    }
    return ScriptedAnswer::Json(200, body.dump());
  }
};

class RedfishEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system links to its own logs and, through ManagedBy, to its manager, so both links must
    // be followed to find both logs.
    server_.SetDefault("GET", kSys,
                       Answer(200, "",
                              Json{{"LogServices", Link(kSysLogs)},
                                   {"Links", {{"ManagedBy", Json::array({Link(kMgr)})}}}}
                                  .dump()));
    // This collection holds a bare link, so the SEL service must be fetched to learn where its
    // entries are. The manager's collection gives the entries links inline, and kEvents itself is
    // given no answer.
    server_.SetDefault("GET", kSysLogs,
                       Answer(200, "", Json{{"Members", Json::array({Link(kSel)})}}.dump()));
    server_.SetDefault(
        "GET", kSel,
        Answer(
            200, "",
            Json{{"Id", "SEL"}, {"LogEntryType", "SEL"}, {"Entries", Link(kSelEntries)}}.dump()));
    server_.SetResponder("GET", kSelEntries,
                         [this](const RecordedRequest& r) { return sel_.Serve(kSelEntries, r); });
    server_.SetDefault("GET", kMgr, Answer(200, "", Json{{"LogServices", Link(kMgrLogs)}}.dump()));
    // The manager's Event log is listed with its body; its Lclog is of the vendor's type.
    server_.SetDefault(
        "GET", kMgrLogs,
        Answer(200, "",
               Json{{"Members", Json::array({{{"@odata.id", kEvents},
                                              {"Id", "Event"},
                                              {"Entries", Link(kEventEntries)}},
                                             {{"@odata.id", kOem},
                                              {"LogEntryType", "OEM"},
                                              {"Entries", Link(std::string(kOem) + "/Entries")}}})}}
                   .dump()));
    server_.SetResponder("GET", kEventEntries, [this](const RecordedRequest& r) {
      return events_.Serve(kEventEntries, r);
    });
  }

  // Builds a new driver each time, so only the marks carry over from one read to the next and the
  // logs are searched for afresh.
  Result<EventLogReport> Read(const LogWatermarks& marks) {
    auto driver = std::shared_ptr<RedfishManager>(MakeDriver(server_.url()));
    std::promise<Result<EventLogReport>> answer;
    auto got = answer.get_future();
    // The callback holds the promise by reference, and waiting on the future below keeps this
    // frame alive until the answer has been set.
    driver->CollectEventLogAsync(
        marks, [&answer](Result<EventLogReport> r) { answer.set_value(std::move(r)); });
    return got.get();
  }

  // Keeps the report's order, so comparing the result checks the sorting as well as the content.
  static std::vector<std::string> Ids(const EventLogReport& r) {
    std::vector<std::string> out;
    for (const auto& e : r.new_entries) out.push_back(e.id);
    return out;
  }

  FakeHttpServer server_;
  ServedLog sel_;
  ServedLog events_;
};

// Growth, a wrap and a clear between reads, each entry counted once, whichever order the
// BMC lists in; the vendor's log is never read.
TEST_F(RedfishEventLogTest, GrowthWrapAndClearInBothOrders) {
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    // Both passes share the fixture's logs, so what the first pass left must go before the second
    // begins.
    sel_.Clear();
    events_.Clear();
    sel_.newest_first = newest_first;
    events_.newest_first = newest_first;
    for (int i = 1; i <= 6; ++i) sel_.Write(i, i == 6 ? "Critical" : "OK");
    // Id 100 at time 3 shows that the logs are merged by time: sorted by id it would come last,
    // but it is expected right after SEL entry 3, which has the same time.
    events_.Write(100, "Warning", 3);

    auto first = Read({});
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(Ids(first.value), (std::vector<std::string>{"1", "2", "3", "100", "4", "5", "6"}));
    EXPECT_FALSE(first.value.reset_seen);
    EXPECT_EQ(first.value.new_entries.back().severity, HealthLevel::kCritical);
    EXPECT_EQ(first.value.new_entries[3].severity, HealthLevel::kWarning);
    EXPECT_EQ(first.value.new_entries[3].log, kEvents);
    EXPECT_EQ(first.value.new_entries[0].log, kSel);
    EXPECT_EQ(first.value.new_entries[0].message, "entry 1");
    // There is one mark for each log read.
    EXPECT_EQ(first.value.marks.size(), 2U);
    EXPECT_EQ(first.value.requests, server_.RequestCount());

    sel_.Write(7);
    sel_.Write(8);
    // The marks stand at SEL entry 6 and Event entry 100, so only 7 and 8 are new and nothing
    // counts as a reset.
    auto grown = Read(first.value.marks);
    ASSERT_FALSE(grown.err) << grown.err.message();
    EXPECT_EQ(Ids(grown.value), (std::vector<std::string>{"7", "8"}));
    EXPECT_FALSE(grown.value.reset_seen);

    auto same = Read(grown.value.marks);
    ASSERT_FALSE(same.err);
    EXPECT_TRUE(same.value.new_entries.empty());

    // A ring of 5: three more push the marked entry out.
    for (int i = 9; i <= 11; ++i) sel_.Write(i);
    // Keeping two leaves 10 and 11. The marked entry 8 is gone, and so is 9, which was never
    // reported. With its mark lost, the read returns everything still there and sets reset_seen to
    // show that entries may have been missed.
    sel_.Trim(2);
    auto wrapped = Read(same.value.marks);
    ASSERT_FALSE(wrapped.err);
    EXPECT_EQ(Ids(wrapped.value), (std::vector<std::string>{"10", "11"}));
    EXPECT_TRUE(wrapped.value.reset_seen);

    // Cleared; the ids start over, with the BMC's clock set back.
    sel_.Clear();
    // Neither the id nor the time lies beyond the mark, so an entry judged by "greater than the
    // last one" would be overlooked. It must be reported all the same, and the mark must move back
    // to id 1.
    sel_.Write(1, "Critical", 0);
    auto cleared = Read(wrapped.value.marks);
    ASSERT_FALSE(cleared.err);
    EXPECT_EQ(Ids(cleared.value), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(cleared.value.reset_seen);
    EXPECT_EQ(cleared.value.marks.at(kSel).last_id, "1");
    // The next pass compares its first read's request count with the server's total, so earlier
    // requests must not remain in it.
    server_.ClearRequests();
  }
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.path.find("Lclog/"), std::string::npos);
}

// Listed newest first, a read stops at the page that holds the mark.
TEST_F(RedfishEventLogTest, NewestFirstStopsAtTheMark) {
  sel_.newest_first = true;
  // Forty entries in pages of 4 make ten pages, enough to tell a full read from one that stops
  // early.
  for (int i = 1; i <= 40; ++i) sel_.Write(i);
  auto first = Read({});
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.value.new_entries.size(), 40U);
  sel_.Write(41);
  // Cleared so that the counts below cover the second read alone.
  server_.ClearRequests();
  auto next = Read(first.value.marks);
  ASSERT_FALSE(next.err);
  EXPECT_EQ(Ids(next.value), (std::vector<std::string>{"41"}));
  // The first page now holds 41, 40, 39 and 38. The mark, 40, is among them, so no further page is
  // needed.
  EXPECT_EQ(server_.Requests("GET", kSelEntries).size(), 1U);
  EXPECT_EQ(next.value.requests, server_.RequestCount());
}

TEST_F(RedfishEventLogTest, RudeLogsStayBounded) {
  // 10,000 entries in pages of 500: the newest 1,024 kept, the rest counted.
  sel_.page = 500;
  // The log is listed oldest first, so the newest entries are on the last of its 20 pages and the
  // reader has to go through them all.
  for (int i = 1; i <= 10000; ++i) sel_.Write(i);
  auto many = Read({});
  ASSERT_FALSE(many.err) << many.err.message();
  ASSERT_EQ(many.value.new_entries.size(), kMaxLogEntriesPerSweep);
  EXPECT_EQ(many.value.new_entries.back().id, "10000");
  // Entries over the limit are counted rather than silently lost: 10,000 less 1,024 is 8,976,
  // which makes 8977 the oldest id kept.
  EXPECT_EQ(many.value.dropped, 10000 - kMaxLogEntriesPerSweep);

  // A message of 1 MiB is cut; an id longer than any is skipped.
  sel_.Clear();
  sel_.page = 4;
  sel_.Write(1);
  {
    // Entries are edited directly here, not through Write, so the lock the responder also takes
    // must be held.
    std::lock_guard lock(sel_.mu);
    sel_.entries[0]["Message"] = std::string(size_t{1} << 20, 'x');
    Json odd = sel_.entries[0];
    // Only the copy gets the 4,096-digit id, so the entry with the huge message is the one
    // expected to remain.
    odd["Id"] = std::string(4096, '7');
    sel_.entries.push_back(odd);
  }
  auto huge = Read({});
  ASSERT_FALSE(huge.err) << huge.err.message();
  ASSERT_EQ(huge.value.new_entries.size(), 1U);
  EXPECT_EQ(huge.value.new_entries[0].message.size(), kMaxLogMessageBytes);

  // Pages that link back to the first one fail the read, saying so.
  server_.SetResponder("GET", kSelEntries, [](const RecordedRequest&) {
    // Every request gets the same answer, so page 1 names itself as the next page. The pages are
    // empty, so a limit on entries alone would never end the read.
    return ScriptedAnswer::Json(
        200, Json{{"Members", Json::array()},
                  {"Members@odata.nextLink", std::string(kSelEntries) + "?page=1"}}
                 .dump());
  });
  auto loop = Read({});
  ASSERT_TRUE(loop.err);
  EXPECT_NE(loop.err.message().find("links back"), std::string::npos) << loop.err.message();
}

// One driver remembers where its logs are; logs that moved are looked for again.
TEST_F(RedfishEventLogTest, KnownLogsReadDirectlyAndFoundAgainWhenMoved) {
  for (int i = 1; i <= 3; ++i) sel_.Write(i);
  // All three reads go through this one driver, unlike the fixture's Read, because what it
  // remembers between them is being tested.
  auto driver = std::shared_ptr<RedfishManager>(MakeDriver(server_.url()));
  auto read = [&driver](const LogWatermarks& marks) {
    std::promise<Result<EventLogReport>> answer;
    auto got = answer.get_future();
    driver->CollectEventLogAsync(
        marks, [&answer](Result<EventLogReport> r) { answer.set_value(std::move(r)); });
    return got.get();
  };
  auto first = read({});
  ASSERT_FALSE(first.err) << first.err.message();
  server_.ClearRequests();
  sel_.Write(4);
  auto second = read(first.value.marks);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(Ids(second.value), (std::vector<std::string>{"4"}));
  // The two logs' entries alone.
  EXPECT_EQ(second.value.requests, 2U);
  EXPECT_EQ(server_.RequestCount(), 2U);

  // A firmware update moved the SEL's entries.
  const std::string moved = std::string(kSel) + "/Records";
  // The remembered address now answers 404 while the service's own resource points to the new one,
  // so the driver can recover only by looking the logs up again.
  server_.SetResponder("GET", kSelEntries,
                       [](const RecordedRequest&) { return Answer(404, "", R"({})"); });
  server_.SetResponder("GET", moved,
                       [this, moved](const RecordedRequest& r) { return sel_.Serve(moved, r); });
  server_.SetDefault(
      "GET", kSel, Answer(200, "", Json{{"LogEntryType", "SEL"}, {"Entries", Link(moved)}}.dump()));
  server_.ClearRequests();
  sel_.Write(5);
  auto third = read(second.value.marks);
  ASSERT_FALSE(third.err) << third.err.message();
  // The mark taken before the move still holds, as the service's path has not changed. Only entry
  // 5 is new, and 1 to 4 are not reported again.
  EXPECT_EQ(Ids(third.value), (std::vector<std::string>{"5"}));
  // The failed try and the renewed search count as requests too.
  EXPECT_EQ(third.value.requests, server_.RequestCount());
}

TEST(RedfishLogRecordsTest, WhichServicesAndEntriesAreRead) {
  struct Case {
    const char* json;
    bool read;
  };
  // A service that does not state its type is read, while vendor and CXL types, a disabled service
  // and a value that is not an object are passed over.
  const Case services[] = {
      {R"({"LogEntryType":"SEL"})", true},      {R"({"LogEntryType":"Event"})", true},
      {R"({"LogEntryType":"Multiple"})", true}, {R"({})", true},
      {R"({"LogEntryType":"OEM"})", false},     {R"({"LogEntryType":"CXL"})", false},
      {R"({"ServiceEnabled":false})", false},   {R"([])", false},
  };
  for (const auto& c : services) EXPECT_EQ(ReadsLogService(Json::parse(c.json)), c.read) << c.json;
  // An entry needs something to identify it: a string Id or, failing that, its @odata.id. A
  // numeric Id does not count, and a missing EntryType is accepted.
  const Case entries[] = {
      {R"({"Id":"1","EntryType":"SEL"})", true},
      {R"({"Id":"1","EntryType":"Event"})", true},
      {R"({"Id":"1"})", true},
      {R"({"@odata.id":"/x/Entries/9"})", true},
      {R"({"Id":"1","EntryType":"Oem"})", false},
      {R"({"EntryType":"SEL"})", false},
      {R"({"Id":7})", false},
  };
  for (const auto& c : entries) {
    EXPECT_EQ(LogEntryFrom(Json::parse(c.json)).has_value(), c.read) << c.json;
  }
  auto e = LogEntryFrom(Json::parse(
      R"({"Id":"4","Severity":"Bogus","Created":"2027-01-05T00:00:00Z","MessageId":"A.B"})"));
  ASSERT_TRUE(e);
  // An unrecognised severity does not cost the entry; it is kept with an unknown level.
  EXPECT_EQ(e->severity, HealthLevel::kUnknown);
  EXPECT_EQ(e->created, "2027-01-05T00:00:00Z");
  EXPECT_EQ(e->message_id, "A.B");
  // A cut keeps whole characters.
  auto cut = LogEntryFrom(Json{{"Id", "1"}, {"Message", std::string(511, 'a') + "\xc3\xa9"}});
  ASSERT_TRUE(cut);
  // The message is 513 bytes, because its last character takes two. Cutting at 512 would leave
  // half of that character, so the whole of it goes and 511 remain.
  EXPECT_EQ(cut->message.size(), 511U);
}

}  // namespace
}  // namespace vardel::bmc
