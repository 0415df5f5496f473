#pragma once

// Where an event log was read to: the entries a log lists now, against the mark of the last
// read, give the entries it gained, each counted once. Shared by the Redfish and IPMI drivers;
// pure functions.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bmc/health.h"

namespace vardel::bmc {

// An entry's place in its log: its time (microseconds since the epoch, when its Created
// reads as a time) and its id (as a number when it is all digits). Logs list their entries
// newest or oldest first; only this order decides which is newer.
struct LogOrder {
  std::optional<int64_t> micros;
  std::optional<uint64_t> number;
  std::string id;
};
LogOrder LogOrderOf(std::string_view id, std::string_view created);
// Whether `a` was written before `b`.
bool Older(const LogOrder& a, const LogOrder& b);

// "2024-03-05T09:08:07.123+02:00" (also without fraction, with "Z", or without a zone, read
// as UTC) in microseconds since the epoch; nothing when it is not such a time.
std::optional<int64_t> ParseLogTime(std::string_view text);

// What one log gained since its mark.
struct LogAdvance {
  std::vector<LogEntry> new_entries;  // oldest first, at most the reader's `keep`
  LogMark mark;                       // at the newest entry listed
  bool reset = false;                 // cleared or wrapped since the mark
  uint64_t dropped = 0;               // new entries past `keep` (the oldest of them)
};

// Reads one log's listing entry by entry, in whatever order the BMC lists them, keeping the
// newest `keep` only. With the marked entry (same id and time) still listed, the entries
// newer than it are new. With it gone, the log was cleared or wrapped (`reset`): the entries
// newer than the mark are new, or all of them when none is newer (a log whose ids or clock
// started over). Nothing is counted twice where the times or ids tell.
class LogReader {
 public:
  // `mark`: nothing for a log never read.
  explicit LogReader(std::optional<LogMark> mark, size_t keep = kMaxLogEntriesPerSweep);

  void Add(LogEntry entry);
  // Whether the rest of a listing holds nothing new: the log lists newest first and the
  // marked entry has gone by.
  bool SeenAllNew() const;
  // `count`: how many entries the log says it holds, when it says.
  LogAdvance Finish(std::optional<uint64_t> count);

 private:
  struct Kept {
    LogOrder order;
    LogEntry entry;
  };
  std::optional<LogMark> mark_;
  std::optional<LogOrder> mark_order_;
  size_t keep_;
  std::vector<Kept> kept_;                                   // a heap, its oldest on top
  std::set<std::pair<std::string, std::string>> kept_keys_;  // id and time of each kept
  uint64_t listed_ = 0;
  uint64_t newer_ = 0;  // listed entries newer than the mark
  bool mark_found_ = false;
  std::optional<LogOrder> first_;
  std::optional<bool> newest_first_;
  std::optional<Kept> newest_;
};

// Puts the logs' gains into one report: their entries oldest first, at most
// kMaxLogEntriesPerSweep of them (the newest; the older ones counted in `dropped`).
void AddToReport(LogAdvance advance, const std::string& log, EventLogReport* report);
void FinishReport(EventLogReport* report);

}  // namespace vardel::bmc
