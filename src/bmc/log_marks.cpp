/*
 * Works out which entries of a log are new since a saved mark, the last entry seen on an earlier
 * read. A sort key made from time and id orders the entries. LogReader takes them one at a time
 * through Add, holding the newest few and counting the others, while SeenAllNew tells when reading
 * may stop. Finish weighs what was held against the mark and yields the new entries, a reset flag,
 * the number dropped and the next mark. AddToReport merges that result into a shared report, which
 * FinishReport, called last, sorts and trims.
 */
#include "bmc/log_marks.h"

#include <algorithm>
#include <tuple>

namespace vardel::bmc {

namespace {

// A span running past the end gives false, so callers test with this before Num, which checks
// nothing itself.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int64_t Num(std::string_view s, size_t from, size_t n) {
  int64_t v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Time decides first, and entries without one sort oldest. Comparing id length before text puts
// "E9" ahead of "E10". The tuple holds a view into `o.id`, so it must not outlive `o`.
auto Key(const LogOrder& o) {
  return std::make_tuple(o.micros.has_value(), o.micros.value_or(0), o.number.has_value(),
                         o.number.value_or(0), o.id.size(), std::string_view(o.id));
}

// The id alone is not enough: a cleared log can hand out the same id again with another time.
bool SameEntry(const LogEntry& a, const LogMark& m) {
  return a.id == m.last_id && a.created == m.last_created;
}

}  // namespace

std::optional<int64_t> ParseLogTime(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS
  if (t.size() < 19 || !Digits(t, 0, 4) || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' ||
      !Digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !Digits(t, 11, 2) ||
      t[13] != ':' || !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2)) {
    return std::nullopt;
  }
  const int64_t year = Num(t, 0, 4);
  const int64_t month = Num(t, 5, 2);
  const int64_t day = Num(t, 8, 2);
  const int64_t hour = Num(t, 11, 2);
  const int64_t minute = Num(t, 14, 2);
  const int64_t second = Num(t, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t micros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 6) micros = micros * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to micros: ".5" reads 5, then five rounds make 500000.
    for (size_t d = digits; d < 6; ++d) micros *= 10;
  }
  int64_t offset_minutes = 0;
  if (i < t.size()) {
    if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
      ++i;
    } else if ((t[i] == '+' || t[i] == '-') && i + 6 == t.size() && Digits(t, i + 1, 2) &&
               t[i + 3] == ':' && Digits(t, i + 4, 2)) {
      // Subtracted below to reach UTC: 12:00+02:00 gives 120 minutes, hence 10:00. A time without
      // a zone counts as UTC.
      offset_minutes = Num(t, i + 1, 2) * 60 + Num(t, i + 4, 2);
      if (t[i] == '-') offset_minutes = -offset_minutes;
      i += 6;
    } else {
      return std::nullopt;
    }
  }
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - offset_minutes * 60;
  return seconds * 1000000 + micros;
}

LogOrder LogOrderOf(std::string_view id, std::string_view created) {
  LogOrder o;
  o.micros = ParseLogTime(created);
  o.id = std::string(id);
  // At most 19 digits: always inside uint64.
  if (!id.empty() && id.size() <= 19 && Digits(id, 0, id.size())) {
    o.number = static_cast<uint64_t>(Num(id, 0, id.size()));
  }
  return o;
}

bool Older(const LogOrder& a, const LogOrder& b) { return Key(a) < Key(b); }

LogReader::LogReader(std::optional<LogMark> mark, size_t keep)
    : mark_(std::move(mark)), keep_(keep) {
  // A mark without an entry is that of a log that was empty: everything listed is new.
  if (mark_ && (!mark_->last_id.empty() || !mark_->last_created.empty())) {
    mark_order_ = LogOrderOf(mark_->last_id, mark_->last_created);
  }
}

void LogReader::Add(LogEntry entry) {
  LogOrder order = LogOrderOf(entry.id, entry.created);
  ++listed_;
  if (!first_) {
    first_ = order;
  } else if (!newest_first_ && Key(order) != Key(*first_)) {
    // Settled once, by the first entry whose key differs from the first one's; equal keys tell no
    // direction.
    newest_first_ = Older(order, *first_);
  }
  if (mark_order_) {
    if (SameEntry(entry, *mark_)) mark_found_ = true;
    if (Older(*mark_order_, order)) ++newer_;
  }
  // Tracked apart from the heap, so Finish has a next mark even when `keep_` is 0.
  if (!newest_ || !Older(order, newest_->order)) newest_ = Kept{order, entry};

  // The kept ones: the newest `keep_`, an entry listed twice (a page that shifted while it
  // was read) kept once.
  auto newer_on_top = [](const Kept& a, const Kept& b) { return Older(b.order, a.order); };
  if (kept_keys_.contains({entry.id, entry.created})) {
    --listed_;
    if (mark_order_ && Older(*mark_order_, order)) --newer_;
    return;
  }
  if (keep_ == 0) return;
  if (kept_.size() == keep_) {
    // The heap's front is the oldest kept entry; one no newer than that stays out but remains
    // counted.
    if (!Older(kept_.front().order, order)) return;
    std::pop_heap(kept_.begin(), kept_.end(), newer_on_top);
    kept_keys_.erase({kept_.back().entry.id, kept_.back().entry.created});
    kept_.pop_back();
  }
  kept_keys_.emplace(entry.id, entry.created);
  kept_.push_back(Kept{std::move(order), std::move(entry)});
  std::push_heap(kept_.begin(), kept_.end(), newer_on_top);
}

// In an oldest-first listing the new entries come after the mark, so finding it is no reason to
// stop.
bool LogReader::SeenAllNew() const { return mark_found_ && newest_first_.value_or(false); }

LogAdvance LogReader::Finish(std::optional<uint64_t> count) {
  LogAdvance out;
  std::sort(kept_.begin(), kept_.end(),
            [](const Kept& a, const Kept& b) { return Older(a.order, b.order); });
  bool all_new = !mark_order_;
  if (mark_order_ && !mark_found_) {
    // Gone: the log was cleared or wrapped. What is newer than the mark is new (a log
    // cleared and written again included); with nothing newer, its clock or its ids started
    // over, and all it holds came after the clear.
    out.reset = true;
    // With a mark at id 50 and no times, a log now holding 1 to 3 is all new.
    all_new = !newest_ || !Older(*mark_order_, newest_->order);
  }
  uint64_t gained = all_new ? listed_ : newer_;
  for (Kept& k : kept_) {
    if (all_new || Older(*mark_order_, k.order)) out.new_entries.push_back(std::move(k.entry));
  }
  // With 250 entries gained and 100 kept, 150 are dropped.
  out.dropped = gained > out.new_entries.size() ? gained - out.new_entries.size() : 0;
  if (newest_) {
    out.mark.last_id = newest_->entry.id;
    out.mark.last_created = newest_->entry.created;
  }
  // After an early stop `listed_` covers only part of the log, so a given count takes precedence.
  out.mark.entries = count.value_or(listed_);
  kept_.clear();
  kept_keys_.clear();
  return out;
}

void AddToReport(LogAdvance advance, const std::string& log, EventLogReport* report) {
  for (LogEntry& e : advance.new_entries) {
    e.log = log;
    report->new_entries.push_back(std::move(e));
  }
  report->marks[log] = std::move(advance.mark);
  report->reset_seen = report->reset_seen || advance.reset;
  report->dropped += advance.dropped;
}

// The sort is stable, so equal keys stay in the order their logs were added. Trimming cuts the
// oldest, but the marks stay as they are.
void FinishReport(EventLogReport* report) {
  auto& entries = report->new_entries;
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    return Older(LogOrderOf(a.id, a.created), LogOrderOf(b.id, b.created));
  });
  if (entries.size() > kMaxLogEntriesPerSweep) {
    const size_t extra = entries.size() - kMaxLogEntriesPerSweep;
    report->dropped += extra;
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(extra));
  }
}

}  // namespace vardel::bmc
