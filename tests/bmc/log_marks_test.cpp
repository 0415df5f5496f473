// The event-log watermark: an entry counted once across growth, wrap and clear, whichever
// order the BMC lists its entries in.

#include "bmc/log_marks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vardel::bmc {
namespace {

// Feeds hand-built listings to LogReader, which starts from the mark of the previous read, takes
// entries one at a time through Add, and on Finish returns the new entries, a reset flag, a
// dropped count and the mark for the next read. AddToReport gathers such results from several
// logs, and FinishReport closes the report once they are in. ParseLogTime is checked on its own
// against a table of texts.
LogEntry E(const std::string& id, const std::string& created) {
  LogEntry e;
  e.id = id;
  e.created = created;
  return e;
}

// "2027-01-05T10:00:0N" for N seconds.
std::string T(int seconds) {
  // Pads minutes and seconds to two digits: T(65) is "2027-01-05T10:01:05Z". The hour is fixed, so
  // seconds must stay within 0 to 3599; 3600 would give minute 60. The largest used is T(3000),
  // 10:50:00.
  return "2027-01-05T10:" + std::string(seconds / 60 < 10 ? "0" : "") +
         std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
         std::to_string(seconds % 60) + "Z";
}

std::vector<LogEntry> Written(int from, int to) {  // ids from..to, written one second apart
  std::vector<LogEntry> out;
  for (int i = from; i <= to; ++i) out.push_back(E(std::to_string(i), T(i)));
  return out;
}

std::vector<std::string> Ids(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(LogMarksTest, NewEntriesAcrossGrowthWrapAndClear) {
  struct Case {
    std::string name;
    // No mark means a first read; a mark with an empty id is that of a log read while empty.
    // Either way the whole listing is new and no reset is wanted.
    std::optional<LogMark> mark;
    std::vector<LogEntry> listed;  // oldest first; read in this order and reversed
    std::optional<uint64_t> count;
    std::vector<std::string> want_new;
    // True where the marked entry, matched by id and time, is no longer listed, an empty mark
    // aside. A smaller count alone is no reset: with entries 4 to 6 left it falls from 5 to 3, yet
    // entry 5 is still there.
    bool want_reset;
    std::string want_mark_id;
  };
  const LogMark at5{"5", T(5), 5};
  const std::vector<Case> cases = {
      {"first read", std::nullopt, Written(1, 3), 3, {"1", "2", "3"}, false, "3"},
      {"grown", at5, Written(1, 7), 7, {"6", "7"}, false, "7"},
      {"unchanged", at5, Written(1, 5), 5, {}, false, "5"},
      {"oldest ones dropped by the BMC", at5, Written(4, 6), 3, {"6"}, false, "6"},
      {"ring that reuses its ids",
       at5,
       {E("3", T(3)), E("4", T(4)), E("5", T(5)), E("1", T(6)), E("2", T(7))},
       5,
       {"1", "2"},
       false,
       "2"},
      {"wrapped past the mark", at5, Written(8, 12), 5, {"8", "9", "10", "11", "12"}, true, "12"},
      {"marked entry deleted, older ones kept",
       at5,
       [] {
         // Written makes unbroken runs only, so the gap at 5 is joined from two. With the marked
         // entry gone, 3 and 4 still sort before it and must not come back as new.
         auto v = Written(3, 4);
         auto more = Written(6, 7);
         v.insert(v.end(), more.begin(), more.end());
         return v;
       }(),
       4,
       {"6", "7"},
       true,
       "7"},
      {"cleared, ids start over at later times",
       at5,
       {E("1", T(20)), E("2", T(21))},
       2,
       {"1", "2"},
       true,
       "2"},
      {"cleared, the BMC clock set back",
       at5,
       {E("1", T(1)), E("2", T(2))},
       std::nullopt,
       {"1", "2"},
       true,
       "2"},
      {"cleared, nothing since", at5, {}, 0, {}, true, ""},
      {"the same id at another time is another entry", at5, {E("5", T(30))}, 1, {"5"}, true, "5"},
      {"mark of a log that was empty",
       LogMark{"", "", 0},
       Written(1, 2),
       2,
       {"1", "2"},
       false,
       "2"},
      {"no times: numeric ids decide",
       LogMark{"9", "", 9},
       {E("8", ""), E("9", ""), E("10", ""), E("11", "")},
       11,
       {"10", "11"},
       false,
       "11"},
      {"equal times: ids decide",
       LogMark{"2", T(1), 2},
       {E("1", T(1)), E("2", T(1)), E("3", T(1))},
       3,
       {"3"},
       false,
       "3"},
      {"offsets compared as instants",
       LogMark{"1", "2027-01-05T12:00:00+02:00", 1},
       {E("1", "2027-01-05T12:00:00+02:00"), E("2", "2027-01-05T10:30:00Z")},
       2,
       {"2"},
       false,
       "2"},
  };
  for (const auto& c : cases) {
    // The wants are the same for both orders, so new_entries must come out oldest first even when
    // the listing was read newest first.
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(c.name + (reversed ? " (newest first)" : " (oldest first)"));
      std::vector<LogEntry> listed = c.listed;
      if (reversed) std::reverse(listed.begin(), listed.end());
      LogReader reader(c.mark);
      for (const auto& e : listed) reader.Add(e);
      LogAdvance got = reader.Finish(c.count);
      EXPECT_EQ(Ids(got.new_entries), c.want_new);
      EXPECT_EQ(got.reset, c.want_reset);
      EXPECT_EQ(got.mark.last_id, c.want_mark_id);
      EXPECT_EQ(got.dropped, 0U);
      // The count given to Finish wins over the number of entries added: the row without times
      // lists four and wants 11. Where no count is given, the two listed entries are counted.
      EXPECT_EQ(got.mark.entries, c.count.value_or(listed.size()));
    }
  }
}

// The next read with the mark a read returned finds nothing new, in both orders.
TEST(LogMarksTest, ReadingAgainWithTheNewMarkFindsNothing) {
  for (bool reversed : {false, true}) {
    std::vector<LogEntry> listed = Written(1, 40);
    if (reversed) std::reverse(listed.begin(), listed.end());
    LogReader first(std::nullopt);
    for (const auto& e : listed) first.Add(e);
    LogAdvance a = first.Finish(std::nullopt);
    ASSERT_EQ(a.new_entries.size(), 40U);
    LogReader second(a.mark);
    for (const auto& e : listed) second.Add(e);
    LogAdvance b = second.Finish(std::nullopt);
    EXPECT_TRUE(b.new_entries.empty()) << reversed;
    EXPECT_FALSE(b.reset);
    EXPECT_EQ(b.mark, a.mark);
  }
}

// Newest first, the rest of a listing is old once the mark went by; oldest first, never.
TEST(LogMarksTest, SeenAllNewOnlyWhenListedNewestFirst) {
  const LogMark at5{"5", T(5), 5};
  LogReader newest_first(at5);
  // Entries 9 to 6 are newer than the mark. If the flag turned true before entry 5 came by, a
  // caller stopping on it could miss new ones.
  for (int i = 9; i >= 6; --i) {
    newest_first.Add(Written(i, i)[0]);
    EXPECT_FALSE(newest_first.SeenAllNew()) << i;
  }
  newest_first.Add(Written(5, 5)[0]);
  EXPECT_TRUE(newest_first.SeenAllNew());

  LogReader oldest_first(at5);
  // The mark goes by here too, as the last entry, but in this order newer ones could still follow.
  for (const auto& e : Written(1, 5)) oldest_first.Add(e);
  EXPECT_FALSE(oldest_first.SeenAllNew());
}

TEST(LogMarksTest, KeepsTheNewestAndCountsTheRestDropped) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<LogEntry> listed = Written(1, 3000);
    if (reversed) std::reverse(listed.begin(), listed.end());
    LogReader reader(LogMark{"1000", T(1000), 1000});
    for (const auto& e : listed) reader.Add(e);
    // A page that shifted while it was read lists an entry again: counted once.
    reader.Add(E("2999", T(2999)));
    LogAdvance got = reader.Finish(3000);
    ASSERT_EQ(got.new_entries.size(), kMaxLogEntriesPerSweep);
    // Entries 1001 to 3000 are new, 2000 in all. With a bound of 500, say, the kept ones would run
    // from 2501 to 3000 and 1500 would be dropped; counting 2999 twice would upset these numbers.
    EXPECT_EQ(got.new_entries.front().id, std::to_string(3001 - kMaxLogEntriesPerSweep));
    EXPECT_EQ(got.new_entries.back().id, "3000");
    EXPECT_EQ(got.dropped, 2000 - kMaxLogEntriesPerSweep);
    EXPECT_EQ(got.mark.last_id, "3000");
  }
}

// The logs of one read together: oldest first, at most the bound, the rest dropped.
TEST(LogMarksTest, ReportMergesLogsOldestFirstWithinTheBound) {
  EventLogReport report;
  LogAdvance sel;
  // The times of the two logs interleave, 1 and 4 here against 2 and 3 in the other, so simply
  // joining the lists would give the wrong order.
  sel.new_entries = {E("1", T(1)), E("2", T(4))};
  sel.mark = {"2", T(4), 2};
  LogAdvance events;
  events.new_entries = {E("a", T(2)), E("b", T(3))};
  events.mark = {"b", T(3), 2};
  events.reset = true;
  events.dropped = 5;
  AddToReport(sel, "/sel", &report);
  AddToReport(events, "/events", &report);
  FinishReport(&report);
  EXPECT_EQ(Ids(report.new_entries), (std::vector<std::string>{"1", "a", "b", "2"}));
  EXPECT_EQ(report.new_entries[1].log, "/events");
  EXPECT_EQ(report.marks.at("/sel").last_id, "2");
  EXPECT_TRUE(report.reset_seen);
  EXPECT_EQ(report.dropped, 5U);

  EventLogReport big;
  LogAdvance many;
  // Filled in directly, not through Finish, so that a single log exceeds the bound and the report
  // has to do the cutting, from the oldest end.
  for (int i = 0; i < 1500; ++i) many.new_entries.push_back(E(std::to_string(i), T(i)));
  AddToReport(many, "/a", &big);
  FinishReport(&big);
  EXPECT_EQ(big.new_entries.size(), kMaxLogEntriesPerSweep);
  EXPECT_EQ(big.dropped, 1500 - kMaxLogEntriesPerSweep);
  EXPECT_EQ(big.new_entries.back().id, "1499");
}

TEST(LogMarksTest, TimesOfTheLogs) {
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  };
  // An offset is taken off to reach UTC, so 01:00 at +01:00 is 0, and a time without a zone counts
  // as UTC. A space may stand for the T. Month 13, an offset without its colon, a point without
  // digits and trailing text give nullopt, not a partly read time.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500000},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2000-03-01T00:00:00", int64_t{951868800} * 1000000},
      {"2027-01-05 10:00:00", int64_t{1799143200} * 1000000},
      {"", std::nullopt},
      {"03/14/2023 10:22:31", std::nullopt},
      {"2027-13-05T10:00:00Z", std::nullopt},
      {"2027-01-05T10:00:00+0100", std::nullopt},
      {"2027-01-05T10:00:00.Z", std::nullopt},
      {"2027-01-05T10:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogTime(c.text), c.micros) << c.text;
}

}  // namespace
}  // namespace vardel::bmc
