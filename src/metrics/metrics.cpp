/*
 * Records the agent's measurements and renders them as Prometheus text on a scrape. Constructing a
 * Metrics registers the fixed families once and keeps references to them, which the recording
 * methods then update. Per-server and inventory facts go to two separate holders instead, and
 * watchdogs, sessions and health are pulled through callbacks at scrape time. Render joins these
 * sources in a fixed order into one text. HTTP servers report through observers that cache their
 * series by route under a lock of their own; an observer keeps a plain pointer back, so the
 * Metrics object must outlive it.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>

#include "metrics/fleet_series.h"
#include "metrics/media_metrics.h"
#include "metrics/process_metrics.h"
#include "metrics/server_info.h"
#include "net/http_server.h"

namespace vardel::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// A power scan waits for the slowest BMC (bmc_timeout, 30 s by default); an inventory scan
// makes several requests per BMC.
const Histogram::BucketBoundaries kPowerScanBuckets = {0.1, 0.25, 0.5, 1,  2.5, 5,   10,
                                                       15,  20,   30,  45, 60,  120, 300};
const Histogram::BucketBoundaries kInventoryScanBuckets = {0.5, 1,  2.5, 5,   10,  20, 30,
                                                           60,  90, 120, 180, 300, 600};
// Most answers come from memory; power actions and installs wait on a BMC or a service.
const Histogram::BucketBoundaries kRequestBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// The range check keeps the class to one digit: 404 / 100 is 4, giving "4xx", while 0 or 700 gives
// "other".
std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "other";
  return std::string(1, static_cast<char>('0' + status / 100)) + "xx";
}

// "/api/agent/power" -> "power", "/api/agent/netinstall/update_status" -> "netinstall".
std::string ReportKind(std::string_view path) {
  static constexpr std::string_view kPrefix = "/api/agent/";
  static constexpr std::string_view kSuffix = "/update_status";
  // Prefix and suffix are stripped independently, and a path with neither becomes the label whole,
  // so callers should pass paths from a fixed set, without ids or queries.
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (path.ends_with(kSuffix)) path.remove_suffix(kSuffix.size());
  return LabelValue(path);
}

}  // namespace

// The references point at families and children the registry owns, so this struct must not outlive
// it. Plain Gauge, Counter and Histogram members are single series that exist from the start; a
// Family member gets its children later, by label.
struct Metrics::Families {
  explicit Families(prometheus::Registry& r)
      : managed(prometheus::BuildGauge()
                    .Name("vardel_managed_servers")
                    .Help("Servers in the list pulled from the control plane.")
                    .Register(r)
                    .Add({})),
        power_scan(prometheus::BuildHistogram()
                       .Name("vardel_power_scan_duration_seconds")
                       .Help("Duration of power scans (every BMC read at once).")
                       .Register(r)
                       .Add({}, kPowerScanBuckets)),
        power_read(prometheus::BuildGauge()
                       .Name("vardel_power_scan_servers_read")
                       .Help("Servers read by the last power scan, by result.")
                       .Register(r)),
        power_done(prometheus::BuildGauge()
                       .Name("vardel_power_scan_last_completion_timestamp_seconds")
                       .Help("Time the last power scan ended.")
                       .Register(r)
                       .Add({})),
        inventory_scan(prometheus::BuildHistogram()
                           .Name("vardel_inventory_scan_duration_seconds")
                           .Help("Duration of inventory scans (every BMC read at once).")
                           .Register(r)
                           .Add({}, kInventoryScanBuckets)),
        inventory_read(prometheus::BuildGauge()
                           .Name("vardel_inventory_scan_servers_read")
                           .Help("Servers read by the last inventory scan, by result.")
                           .Register(r)),
        inventory_done(prometheus::BuildGauge()
                           .Name("vardel_inventory_scan_last_completion_timestamp_seconds")
                           .Help("Time the last inventory scan ended.")
                           .Register(r)
                           .Add({})),
        reports_sent(prometheus::BuildCounter()
                         .Name("vardel_control_plane_reports_sent_total")
                         .Help("Requests to the control plane answered 200, by kind.")
                         .Register(r)),
        reports_failed(prometheus::BuildCounter()
                           .Name("vardel_control_plane_reports_failed_total")
                           .Help("Requests to the control plane that failed, by kind.")
                           .Register(r)),
        retry_length(prometheus::BuildGauge()
                         .Name("vardel_report_retry_queue_length")
                         .Help("Failed power reports waiting for another attempt.")
                         .Register(r)
                         .Add({})),
        retry_capacity(prometheus::BuildGauge()
                           .Name("vardel_report_retry_queue_capacity")
                           .Help("Room in the retry queue of power reports.")
                           .Register(r)
                           .Add({}, 100.0)),
        retry_dropped(prometheus::BuildCounter()
                          .Name("vardel_report_retries_dropped_total")
                          .Help("Power reports given up, by reason.")
                          .Register(r)),
        polls(prometheus::BuildCounter()
                  .Name("vardel_install_service_polls_total")
                  .Help("Job status polls of the install service, by job kind.")
                  .Register(r)),
        poll_failures(prometheus::BuildCounter()
                          .Name("vardel_install_service_poll_failures_total")
                          .Help("Job status polls of the install service that failed, by kind.")
                          .Register(r)),
        requests(prometheus::BuildCounter()
                     .Name("vardel_http_requests_total")
                     .Help("Answered requests, by server, route and status class.")
                     .Register(r)),
        latency(prometheus::BuildHistogram()
                    .Name("vardel_http_request_duration_seconds")
                    .Help("Time from a request's arrival to its answer written, by route.")
                    .Register(r)),
        connections(prometheus::BuildGauge()
                        .Name("vardel_http_open_connections")
                        .Help("Open connections, by server.")
                        .Register(r)),
        refused(prometheus::BuildCounter()
                    .Name("vardel_signatures_refused_total")
                    .Help("Requests refused for a signature that did not match, by server.")
                    .Register(r)),
        relays_open(prometheus::BuildGauge()
                        .Name("vardel_console_relays_open")
                        .Help("Console relays open now.")
                        .Register(r)
                        .Add({})),
        relay_bytes(prometheus::BuildCounter()
                        .Name("vardel_console_relay_bytes_total")
                        .Help("Bytes relayed between browsers and consoles, by direction.")
                        .Register(r)),
        to_browser(relay_bytes.Add({{"direction", "to_browser"}})),
        to_console(relay_bytes.Add({{"direction", "to_console"}})),
        build_info(prometheus::BuildGauge()
                       .Name("vardel_build_info")
                       .Help("The agent's package version and git commit; always 1.")
                       .Register(r)) {}

  Gauge& managed;
  Histogram& power_scan;
  Family<Gauge>& power_read;
  Gauge& power_done;
  Histogram& inventory_scan;
  Family<Gauge>& inventory_read;
  Gauge& inventory_done;
  Family<Counter>& reports_sent;
  Family<Counter>& reports_failed;
  Gauge& retry_length;
  // Shows 100 until the first RetryQueue call puts the real capacity here.
  Gauge& retry_capacity;
  Family<Counter>& retry_dropped;
  Family<Counter>& polls;
  Family<Counter>& poll_failures;
  Family<Counter>& requests;
  Family<Histogram>& latency;
  Family<Gauge>& connections;
  Family<Counter>& refused;
  Gauge& relays_open;
  // Must stay declared before to_browser and to_console: members are initialised in declaration
  // order, and those two are made by calling Add on this family.
  Family<Counter>& relay_bytes;
  Counter& to_browser;
  Counter& to_console;
  Family<Gauge>& build_info;
};

// One observer serves one HTTP server. Two observers made with the same server name would share
// their gauge and counters, since equal labels give the same child, but each would apply the route
// limit on its own.
class Metrics::Observer : public net::HttpServerObserver {
 public:
  Observer(Metrics* m, std::string server)
      : m_(m),
        server_(std::move(server)),
        connections_(m->f_->connections.Add({{"server", server_}})) {}

  // The method is ignored, so a GET and a POST on the same path share one route's series.
  void OnAnswer(int status, std::chrono::steady_clock::duration latency,
                std::string_view /*method*/, std::string_view path) override {
    // Unknown paths all answer 404: they share one label, so a scan of paths cannot make
    // series without end.
    std::string route = status == 404 ? "unmatched" : LabelValue(path);
    std::string code = StatusClass(status);
    Counter* counter = nullptr;
    Histogram* histogram = nullptr;
    {
      // The lock covers the route map and the making of children, not the recording. The pointers
      // taken out stay valid after it, because nothing here removes a child from its family.
      std::lock_guard guard(mu_);
      auto it = routes_.find(route);
      if (it == routes_.end()) {
        // The first 64 distinct routes get their own entries; the next new one becomes "other",
        // the 65th entry, and later new paths find that entry again. "unmatched" takes a place
        // like a real route, so if the first 404 comes after the map is full it is counted under
        // "other".
        if (routes_.size() >= kMaxRoutes) route = "other";
        // try_emplace leaves an existing entry alone, which matters once "other" is there: its
        // cached pointers are kept.
        it = routes_.try_emplace(route).first;
      }
      Route& r = it->second;
      // A null pointer marks a fresh entry. By now `route` equals the map key, even when it was
      // changed to "other", so the label and the entry agree.
      if (r.latency == nullptr) {
        r.latency = &m_->f_->latency.Add({{"server", server_}, {"route", route}}, kRequestBuckets);
      }
      // A class not yet seen on this route is inserted as null, and the reference lets the new
      // counter be stored in place. Routes thus show only the status classes they have answered
      // with.
      Counter*& c = r.requests[code];
      if (c == nullptr) {
        c = &m_->f_->requests.Add({{"server", server_}, {"route", route}, {"code", code}});
      }
      counter = c;
      histogram = r.latency;
    }
    // The library's counters and histograms take updates from several threads themselves, so these
    // need no lock.
    counter->Increment();
    histogram->Observe(std::chrono::duration<double>(latency).count());
  }

  // Each opened connection must be matched by one closing call, or the gauge drifts and can go
  // below zero.
  void OnConnection(bool opened) override {
    if (opened) {
      connections_.Increment();
    } else {
      connections_.Decrement();
    }
  }

 private:
  Metrics* m_;
  const std::string server_;
  Gauge& connections_;
  struct Route {
    // Latency is kept for the route as a whole, not split by status class.
    Histogram* latency = nullptr;
    std::map<std::string, Counter*> requests;  // by status class
  };
  // Separate from Metrics::mu_, so answering requests does not contend with the source setters or
  // a scrape.
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // at most kMaxRoutes + 1 ("other")
};

// Without a clock the system's wall clock is used. registry_ must stay declared before f_ and
// media_, which register into it while being built and, destroyed in reverse order, go before it.
Metrics::Metrics(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      registry_(std::make_shared<prometheus::Registry>()),
      f_(std::make_unique<Families>(*registry_)),
      fleet_(std::make_unique<FleetSeries>()),
      info_(std::make_unique<ServerInfoSeries>()),
      media_(std::make_unique<MediaSeries>(*registry_)) {
  // Counters whose label sets are known start at 0: rate() and increase() then see the
  // first event, and an alert can tell "none succeeded" from "no series".
  for (const char* kind : {"health", "power", "server_infos", "physical_servers", "netinstall",
                           "netdiscard", "netcreateimage"}) {
    // Recording later with the same kind finds these children; a kind not in the list gets its
    // series at its first request.
    f_->reports_sent.Add({{"kind", kind}});
    f_->reports_failed.Add({{"kind", kind}});
  }
  for (const char* reason : {"queue_full", "too_many_attempts"}) {
    f_->retry_dropped.Add({{"reason", reason}});
  }
  for (const char* kind : {"install", "discard"}) {
    f_->polls.Add({{"kind", kind}});
    f_->poll_failures.Add({{"kind", kind}});
  }
  f_->refused.Add({{"server", "api"}});
}

// Defined here because the unique_ptr members need the complete types, which the header only
// declares.
Metrics::~Metrics() = default;

// Fractional seconds since the epoch, the unit of the timestamp gauges.
double Metrics::Now() const {
  return std::chrono::duration<double>(clock_().time_since_epoch()).count();
}

void Metrics::SetServers(const std::vector<ManagedServer>& servers) {
  // One list at a time: the info series follow the fleet's listing of the same list.
  std::lock_guard guard(fleet_mu_);
  // The fleet is updated first because its result, the listing by server name, is what the info
  // series take.
  info_->SetListed(fleet_->SetServers(servers));
  f_->managed.Set(static_cast<double>(fleet_->size()));
}

void Metrics::ServerRead(const std::string& name, std::string_view state, const Error& err) {
  if (err && err.out_of_resources()) return;
  // A failed reading passes 0 as its time; the clock is read only for a good one.
  fleet_->ServerRead(name, state, err, err ? 0 : Now());
}

void Metrics::CountBmcEvent(std::string_view address, BmcEvent event) {
  fleet_->CountBmcEvent(address, event);
}

void Metrics::SetInventories(const std::map<std::string, ServerInventory>& inventories) {
  info_->SetInventories(inventories);
}

// A scrape that copied the old source may still call it after this returns, so whatever the old
// source refers to must live until that scrape ends. The same holds for the health and watchdog
// setters.
void Metrics::SetSessionSource(SessionSource source) {
  std::lock_guard guard(mu_);
  sessions_ = std::move(source);
}

void Metrics::SetHealthSource(TextSource source) {
  std::lock_guard guard(mu_);
  health_ = std::move(source);
}

void Metrics::PowerScanDone(std::chrono::steady_clock::duration took, size_t read, size_t failed) {
  f_->power_scan.Observe(std::chrono::duration<double>(took).count());
  // `read` includes the failures: 10 read with 3 failed gives 7 ok. The min keeps the unsigned
  // subtraction from wrapping, so 2 read with 3 failed gives 0 rather than a huge number.
  f_->power_read.Add({{"result", "ok"}}).Set(static_cast<double>(read - std::min(read, failed)));
  f_->power_read.Add({{"result", "failed"}}).Set(static_cast<double>(failed));
  f_->power_done.Set(Now());
}

// Counts as PowerScanDone does: `read` includes `failed`, and the ok figure stops at 0.
void Metrics::InventoryScanDone(std::chrono::steady_clock::duration took, size_t read,
                                size_t failed) {
  f_->inventory_scan.Observe(std::chrono::duration<double>(took).count());
  f_->inventory_read.Add({{"result", "ok"}})
      .Set(static_cast<double>(read - std::min(read, failed)));
  f_->inventory_read.Add({{"result", "failed"}}).Set(static_cast<double>(failed));
  f_->inventory_done.Set(Now());
}

// A request lands in exactly one of the two families, so the total is their sum, unlike the
// install service polls, where failures are also part of the total.
void Metrics::ControlPlaneRequest(std::string_view path, bool ok) {
  (ok ? f_->reports_sent : f_->reports_failed).Add({{"kind", ReportKind(path)}}).Increment();
}

void Metrics::RetryQueue(size_t length, size_t capacity) {
  f_->retry_length.Set(static_cast<double>(length));
  f_->retry_capacity.Set(static_cast<double>(capacity));
}

// The reason becomes a label unchanged, so callers must pass one of a few fixed words; a new word
// starts a new series.
void Metrics::RetryDropped(std::string_view reason) {
  f_->retry_dropped.Add({{"reason", std::string(reason)}}).Increment();
}

void Metrics::SetWatchdogSource(WatchdogSource source) {
  std::lock_guard guard(mu_);
  watchdogs_ = std::move(source);
}

// Every poll raises the total and a failed one raises both: three polls with one failure show 3
// and 1, so failures divided by polls is the failure ratio.
void Metrics::InstallServicePoll(std::string_view kind, bool ok) {
  prometheus::Labels labels{{"kind", LabelValue(kind)}};
  f_->polls.Add(labels).Increment();
  if (!ok) f_->poll_failures.Add(labels).Increment();
}

// Each call makes a new observer with an empty route map; a server should ask once and keep it.
std::shared_ptr<net::HttpServerObserver> Metrics::HttpObserver(std::string server) {
  return std::make_shared<Observer>(this, std::move(server));
}

void Metrics::SignatureRefused(std::string_view server) {
  f_->refused.Add({{"server", std::string(server)}}).Increment();
}

// Calls must pair with RelayClosed, or the gauge no longer tells the relays open.
void Metrics::RelayOpened() { f_->relays_open.Increment(); }
void Metrics::RelayClosed() { f_->relays_open.Decrement(); }

void Metrics::RelayBytes(bool to_browser, size_t bytes) {
  (to_browser ? f_->to_browser : f_->to_console).Increment(static_cast<double>(bytes));
}

// Each distinct pair of values is its own series and an earlier pair stays at 1, so the values
// must not change while the process runs.
void Metrics::SetBuildInfo(std::string_view version, std::string_view commit) {
  f_->build_info.Add({{"version", LabelValue(version)}, {"commit", LabelValue(commit)}}).Set(1);
}

// The sources are read one after another, not at one instant, so figures from different families
// may differ by events recorded in between.
std::string Metrics::Render() const {
  std::vector<prometheus::MetricFamily> families;
  fleet_->Collect(&families);
  for (auto& f : registry_->Collect()) families.push_back(std::move(f));
  info_->Collect(&families);
  WatchdogSource source;
  SessionSource sessions;
  TextSource health;
  {
    // The callbacks are copied here and run after the lock is released: they may take locks of
    // their own, and a slow one would otherwise hold up the setters.
    std::lock_guard guard(mu_);
    source = watchdogs_;
    sessions = sessions_;
    health = health_;
  }
  // Added even with no source or no watchdogs, so the family's HELP and TYPE lines still appear.
  prometheus::MetricFamily watchdogs{"vardel_watchdogs",
                                     "Provisioning watchdogs, by kind and state.",
                                     prometheus::MetricType::Gauge,
                                     {}};
  if (source) {
    std::map<std::pair<std::string, std::string>, double> counts;
    // Two ("install", "running") entries and one ("discard", "running") give 2 and 1. Counting
    // after LabelValue merges words that become equal once cleaned, which would otherwise repeat a
    // series; the map also keeps the order steady between scrapes.
    for (const auto& [kind, state] : source()) ++counts[{LabelValue(kind), LabelValue(state)}];
    for (const auto& [key, n] : counts) {
      prometheus::ClientMetric m;
      m.label = {{"kind", key.first}, {"state", key.second}};
      m.gauge.value = n;
      watchdogs.metric.push_back(std::move(m));
    }
  }
  families.push_back(std::move(watchdogs));
  // Without a source the family is left out altogether, so a shown 0 means that no session is
  // open.
  if (sessions) {
    prometheus::MetricFamily open{"vardel_bmc_sessions_open",
                                  "Redfish sessions the agent holds open on BMCs.",
                                  prometheus::MetricType::Gauge,
                                  {}};
    open.metric.emplace_back().gauge.value = static_cast<double>(sessions());
    families.push_back(std::move(open));
  }
  for (auto& f : CollectProcess()) families.push_back(std::move(f));
  std::string text = prometheus::TextSerializer().Serialize(families);
  // Appends finished text that the serializer does not see, so the source must write valid lines
  // itself and not reuse a family name from above.
  if (health) health(text);
  return text;
}

// The first call builds the set; initialisation of a local static runs once even when several
// threads arrive together.
Metrics& Default() {
  // Never destroyed: duties on detached paths may record while the process ends.
  static auto* metrics = new Metrics();
  return *metrics;
}

}  // namespace vardel::metrics
