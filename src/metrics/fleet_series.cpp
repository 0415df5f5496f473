/*
 * Keeps power readings, failure counts and BMC event counts per managed server and turns them into
 * Prometheus metric families. SetServers decides which servers exist; ServerRead then records by
 * server name and CountBmcEvent by BMC address, and both ignore what they cannot find. The address
 * index holds pointers into the server table, so SetServers rebuilds it on each call. One mutex
 * guards both, and Collect holds it only while copying the rows.
 */
#include "metrics/fleet_series.h"

#include <set>
#include <utility>

namespace vardel::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The event families in BmcEvent order: name, help and `reason` label ("" for none).
struct EventFamily {
  const char* name;
  const char* help;
  const char* reason;
};
// The position is the event's number, used as index by CountBmcEvent and Collect. The two entries
// that share a name must stay last, because Collect folds the last index into the one before it.
constexpr std::array<EventFamily, kBmcEvents> kEvents = {{
    {"vardel_bmc_logins_total", "Redfish session logins sent to the BMC.", ""},
    {"vardel_bmc_login_failures_total",
     "Redfish logins sent to the BMC that failed the requests waiting for them.", ""},
    {"vardel_bmc_relogins_total", "New Redfish logins after the BMC answered 401 to the session.",
     ""},
    {"vardel_bmc_busy_answers_total", "Answers 503 (Service Unavailable) from the BMC.", ""},
    {"vardel_bmc_read_retries_total", "Reads of the BMC asked once more, by reason.",
     "connection_lost"},
    {"vardel_bmc_read_retries_total", "Reads of the BMC asked once more, by reason.", "busy"},
}};

// Labels in the order the library sorts them (by name), as every other family shows them.
ClientMetric& Add(MetricFamily& family, std::vector<ClientMetric::Label> labels) {
  // The reference points into the family's vector and is good only until the next Add to that
  // family, so callers set the value in the same statement.
  ClientMetric& m = family.metric.emplace_back();
  m.label = std::move(labels);
  return m;
}

}  // namespace

std::map<std::string, ServerInfoSeries::Listed> FleetSeries::SetServers(
    const std::vector<ManagedServer>& servers) {
  struct Wanted {
    std::string driver;
    std::string address;
  };
  std::map<std::string, Wanted> wanted;
  // A name listed twice keeps its last entry.
  for (const ManagedServer& s : servers) wanted[s.name] = {DriverLabel(s.manufacturer), s.address};

  std::lock_guard guard(mu_);
  // Must be emptied along with the erasures below, which would leave its pointers dangling.
  by_address_.clear();
  // Views of the label strings held in servers_, so only labels of entries that stay are put in.
  std::set<std::string_view> labels;
  for (auto it = servers_.begin(); it != servers_.end();) {
    auto w = wanted.find(it->first);
    // Gone, or read through another driver now: its series go (and come back new below).
    if (w == wanted.end() || w->second.driver != it->second.driver) {
      it = servers_.erase(it);
      continue;
    }
    // Only the address is refreshed; counts and label carry over, so a server's series continue
    // across list changes. The moved-from entry is not used again, since the next loop skips names
    // already present.
    it->second.address = std::move(w->second.address);
    labels.insert(it->second.label);
    ++it;
  }
  for (auto& [name, w] : wanted) {
    if (servers_.contains(name)) continue;
    // Names that differ only in what a label cannot hold (bad UTF-8, length) must still
    // give distinct series.
    const std::string base = LabelValue(name);
    std::string label = base;
    // If three new names all reduce to "a", they become "a", "a~2" and "a~3". A suffix already
    // taken by another server is passed over.
    for (int n = 2; labels.contains(label); ++n) label = base + "~" + std::to_string(n);
    Server& s = servers_[name];
    s.label = std::move(label);
    s.driver = std::move(w.driver);
    s.address = std::move(w.address);
    // Taken from the stored string, since the local one has been moved from and ends with this
    // iteration.
    labels.insert(s.label);
  }
  std::map<std::string, ServerInfoSeries::Listed> listed;
  // Runs after all insertions and erasures. When two servers share an address both are listed, but
  // the address's events count for one of them only.
  for (auto& [name, s] : servers_) {
    // The first name wins, whatever the order of the list.
    if (!s.address.empty()) by_address_.try_emplace(s.address, &s);
    listed.emplace(name, ServerInfoSeries::Listed{s.label, s.address});
  }
  return listed;
}

size_t FleetSeries::size() const {
  std::lock_guard guard(mu_);
  return servers_.size();
}

void FleetSeries::ServerRead(const std::string& name, std::string_view state, const Error& err,
                             double now) {
  std::lock_guard guard(mu_);
  auto it = servers_.find(name);
  // A reading may finish after its server was removed; it must not create the entry again.
  if (it == servers_.end()) return;
  Server& s = it->second;
  if (err) {
    // The run of failures and the total per cause move together here, but only the run is reset by
    // a success: after two failures and a good reading it is 0 while the totals keep both. The
    // time of the last success stays as it was.
    ++s.consecutive;
    ++s.failures[static_cast<size_t>(CauseOf(err))];
    s.power_on = -1;
    return;
  }
  s.consecutive = 0;
  s.has_success = true;
  s.last_success = now;
  // Another state, such as "PoweringOn", still counts as a successful reading but leaves the power
  // unknown.
  if (state == "On" || state == "Off") {
    s.power_on = state == "On" ? 1 : 0;
  } else {
    s.power_on = -1;
  }
}

void FleetSeries::CountBmcEvent(std::string_view address, BmcEvent event) {
  if (address.empty()) return;
  std::lock_guard guard(mu_);
  auto a = by_address_.find(address);
  if (a == by_address_.end()) return;
  ++a->second->events[static_cast<size_t>(event)];
}

void FleetSeries::Collect(std::vector<MetricFamily>* out) const {
  MetricFamily power_on{"vardel_server_power_on",
                        "Last power reading of the server: 1 on, 0 off; absent when unknown.",
                        MetricType::Gauge,
                        {}};
  MetricFamily last_success{"vardel_bmc_last_success_timestamp_seconds",
                            "Time of the last successful power reading of the BMC.",
                            MetricType::Gauge,
                            {}};
  MetricFamily consecutive{"vardel_bmc_consecutive_failures",
                           "Failed power readings of the BMC since its last good one.",
                           MetricType::Gauge,
                           {}};
  MetricFamily failures{"vardel_bmc_read_failures_total",
                        "Failed power readings of the BMC, by cause.",
                        MetricType::Counter,
                        {}};
  // The two retry reasons share one family.
  std::array<MetricFamily, kBmcEvents - 1> events;
  for (size_t i = 0; i < events.size(); ++i) {
    events[i] = MetricFamily{kEvents[i].name, kEvents[i].help, MetricType::Counter, {}};
  }
  auto event_family = [&events](size_t event) -> MetricFamily& {
    // With six events there are five families: index 4 stays 4 and index 5 also becomes 4, so both
    // retry reasons land in one family.
    return events[std::min(event, events.size() - 1)];
  };

  // A reading recorded meanwhile (on a BMC loop thread) waits for the copy only.
  std::vector<Counts> rows;
  {
    std::lock_guard guard(mu_);
    rows.reserve(servers_.size());
    // Copies just the Counts part of each server, so the samples are built without the lock.
    for (const auto& [name, s] : servers_) rows.push_back(static_cast<const Counts&>(s));
  }
  for (const Counts& s : rows) {
    // -1 means unknown and gives no sample, so an unreachable server does not look switched off.
    if (s.power_on >= 0) {
      Add(power_on, {{"driver", s.driver}, {"server", s.label}}).gauge.value = s.power_on;
    }
    if (s.has_success) {
      Add(last_success, {{"driver", s.driver}, {"server", s.label}}).gauge.value = s.last_success;
    }
    // Written for each server, zero included, unlike the counters below.
    Add(consecutive, {{"driver", s.driver}, {"server", s.label}}).gauge.value =
        static_cast<double>(s.consecutive);
    for (size_t cause = 0; cause < kReadCauses; ++cause) {
      // A cause that has not occurred has no series yet; it appears with its first failure.
      if (s.failures[cause] == 0) continue;
      Add(failures, {{"cause", std::string(CauseName(static_cast<ReadCause>(cause)))},
                     {"driver", s.driver},
                     {"server", s.label}})
          .counter.value = static_cast<double>(s.failures[cause]);
    }
    for (size_t event = 0; event < kBmcEvents; ++event) {
      if (s.events[event] == 0) continue;
      std::vector<ClientMetric::Label> labels = {{"driver", s.driver}};
      // Goes between driver and server to keep the labels sorted by name.
      if (*kEvents[event].reason != '\0') labels.push_back({"reason", kEvents[event].reason});
      labels.push_back({"server", s.label});
      Add(event_family(event), std::move(labels)).counter.value =
          static_cast<double>(s.events[event]);
    }
  }
  // Appends to what the caller already holds; a family without samples is added too.
  out->push_back(std::move(power_on));
  out->push_back(std::move(last_success));
  out->push_back(std::move(consecutive));
  out->push_back(std::move(failures));
  for (MetricFamily& f : events) out->push_back(std::move(f));
}

}  // namespace vardel::metrics
