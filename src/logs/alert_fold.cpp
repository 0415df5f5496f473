/*
 * Decides which alerts go out and which are merely counted, keeping one record per calling place.
 * Offer handles a new alert and first settles the place's interval if it has run out; Due settles
 * overdue intervals without a new alert. Both rely on Close, whose false result means that nothing
 * was folded, so the place can start afresh or be erased. No lock is taken here, so callers must
 * serialise access.
 */
#include "logs/alert_fold.h"

#include <functional>
#include <string_view>

#include "base/format.h"

namespace vardel::logs {

namespace {

constexpr const char* kOverflowSite = "(other places)";

std::string Shown(const std::string& message) {
  return message.size() <= AlertFold::kShownLimit ? message
                                                  : message.substr(0, AlertFold::kShownLimit);
}

}  // namespace

AlertFold::AlertFold(Limits limits) : limits_(limits) {}

bool AlertFold::Close(const std::string& name, Site& site, Clock::time_point now,
                      std::vector<std::string>& out) const {
  const int64_t seconds = limits_.interval.count();
  bool folded = false;
  for (auto it = site.messages.begin(); it != site.messages.end();) {
    Repeat& r = it->second;
    // A text whose count is still 0 had no repeat in this interval and is erased, so its next
    // appearance is sent at once again; a repeated one stays with its count reset. Three raises in
    // one interval give one alert and then "repeated 2 more times".
    if (r.count == 0) {
      it = site.messages.erase(it);
      continue;
    }
    out.push_back(
        Sprintf("%s (repeated %d more times in the last %d s)", r.text, r.count, seconds));
    r.count = 0;  // still repeating: its next repeats are counted, not sent
    folded = true;
    ++it;
  }
  if (site.others > 0) {
    out.push_back(Sprintf("%d more different alerts from %s in the last %d s, the first: %s",
                          site.others, name, seconds, site.first_other));
    site.others = 0;
    site.first_other.clear();
    folded = true;
  }
  // Counted from now, not from the old end, so a late call opens one interval instead of several
  // overdue ones.
  site.end = now + limits_.interval;
  return folded;
}

std::vector<std::string> AlertFold::Offer(const std::string& site_name, const std::string& message,
                                          Clock::time_point now) {
  std::vector<std::string> out;
  auto it = sites_.find(site_name);
  if (it == sites_.end()) {
    // Past the limit every new place shares one entry, so the map stays bounded.
    const std::string name = sites_.size() < limits_.sites ? site_name : kOverflowSite;
    it = sites_.find(name);
    // The shared entry comes on top of the limit: with 256 places allowed, the map can hold 257.
    if (it == sites_.end())
      it = sites_.emplace(name, Site{now + limits_.interval, {}, 0, {}}).first;
  }
  if (now >= it->second.end && !Close(it->first, it->second, now, out)) {
    it->second = Site{now + limits_.interval, {}, 0, {}};
  }
  Site& site = it->second;
  const size_t key = std::hash<std::string_view>{}(message);
  if (auto m = site.messages.find(key); m != site.messages.end()) {
    ++m->second.count;
    return out;
  }
  if (site.messages.size() < limits_.distinct_per_site) {
    site.messages.emplace(key, Repeat{Shown(message), 0});
    out.push_back(message);
    return out;
  }
  if (site.others++ == 0) site.first_other = Shown(message);
  return out;
}

std::vector<std::string> AlertFold::Due(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = sites_.begin(); it != sites_.end();) {
    if (now < it->second.end) {
      ++it;
      continue;
    }
    if (Close(it->first, it->second, now, out)) {
      ++it;
    } else {
      it = sites_.erase(it);
    }
  }
  return out;
}

std::optional<AlertFold::Clock::time_point> AlertFold::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [name, site] : sites_) {
    if (!next || site.end < *next) next = site.end;
  }
  return next;
}

}  // namespace vardel::logs
