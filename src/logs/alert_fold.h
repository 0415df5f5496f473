#pragma once

// Folding of alerts. Every error line is an alert, so a fault that repeats (a BMC that is
// down, a caller that retries, a request with thousands of bad entries) would flood the
// alert sinks, and their bounded queues would then drop the alerts that matter. The fold
// sits before those queues:
//
// - the first time a message is raised it is sent at once; the same message again from the
//   same place within the interval is only counted, and one summary with the count follows
//   when the interval ends ("<message> (repeated N more times in the last 60 s)"). While the
//   repeats go on, each further interval gives one summary and nothing else;
// - one place in the code sends at most `distinct_per_site` different messages per interval;
//   the rest are counted into one summary that quotes the first of them, so a flood of
//   different texts from one place (one per bad entry of a request) cannot crowd out the
//   alerts of other places either.
//
// The fold holds no clock and no thread: callers pass the time, and send what it returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel::logs {

class AlertFold {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::seconds interval{60};
    size_t distinct_per_site = 10;
    // Places followed at once; alerts of further places share one overflow entry.
    size_t sites = 256;
  };

  explicit AlertFold(Limits limits);

  // An alert raised at `site` (the caller's file:line). Returns what is to be sent now, in
  // order: summaries of the site's interval if it ended, then the message unless folded.
  std::vector<std::string> Offer(const std::string& site, const std::string& message,
                                 Clock::time_point now);

  // Summaries of every interval that has ended by `now`.
  std::vector<std::string> Due(Clock::time_point now);

  // When the next interval of a followed place ends (its summaries, or forgetting it).
  std::optional<Clock::time_point> NextDue() const;

  // Text kept of a folded message for its summary.
  static constexpr size_t kShownLimit = 2048;

 private:
  struct Repeat {
    std::string text;  // at most kShownLimit bytes
    uint64_t count = 0;
  };
  struct Site {
    Clock::time_point end;
    // Messages sent (or carried over from the last interval), by a hash of the whole text.
    std::map<size_t, Repeat> messages;
    uint64_t others = 0;  // different messages beyond the per-site limit
    std::string first_other;
  };

  // Appends the summaries of `site`'s interval and starts the next one; false when nothing
  // was folded, so the site can be forgotten.
  bool Close(const std::string& name, Site& site, Clock::time_point now,
             std::vector<std::string>& out) const;

  Limits limits_;
  std::map<std::string, Site> sites_;
};

}  // namespace vardel::logs
