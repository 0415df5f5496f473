#pragma once

// The series of each managed server: its power reading, its failed readings by cause and
// what its BMC did (logins, 503s, retries). They are kept as plain numbers in one record
// per server and made into families only when scraped: at thousands of servers a set of
// library children per server, each with its own label map, cost more than the rest of the
// agent's state for that server. A counter's series appears at its first count: a server
// whose BMC never failed a reading shows no failure series (nothing was counted).

#include <prometheus/metric_family.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/server_info.h"

namespace vardel::metrics {

class FleetSeries {
 public:
  // The managed servers now: the series of servers gone (or read through another driver
  // now) go; new servers get a record with no counts. Returns every listed server by name.
  std::map<std::string, ServerInfoSeries::Listed> SetServers(
      const std::vector<ManagedServer>& servers);
  size_t size() const;

  // One power reading taken at `now` (seconds since the epoch); see Metrics::ServerRead.
  void ServerRead(const std::string& name, std::string_view state, const Error& err, double now);
  void CountBmcEvent(std::string_view address, BmcEvent event);

  // The families, in the order they are always shown; a family without a series keeps its
  // HELP and TYPE lines.
  void Collect(std::vector<prometheus::MetricFamily>* out) const;

 private:
  // What a scrape shows of one server (copied out under the lock, rendered after it).
  struct Counts {
    std::string label;
    std::string driver;
    uint64_t consecutive = 0;
    double last_success = 0;   // seconds since the epoch, when has_success
    int8_t power_on = -1;      // 1 on, 0 off, -1 unknown (no series)
    bool has_success = false;  // a good reading was taken
    std::array<uint64_t, kReadCauses> failures{};
    std::array<uint64_t, kBmcEvents> events{};  // by BmcEvent
  };
  struct Server : Counts {
    std::string address;
  };

  mutable std::mutex mu_;
  std::map<std::string, Server, std::less<>> servers_;  // by name as listed
  // BMC address -> the server counted for it (the first by name); points into servers_.
  std::map<std::string_view, Server*, std::less<>> by_address_;
};

}  // namespace vardel::metrics
