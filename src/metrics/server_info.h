#pragma once

// The series vardel_server_info: one per listed server whose inventory the agent holds,
// carrying what joins and tables need (serial number, BMC address, maker, model, BIOS).
// Each server keeps its label values only; the series are made when scraped.

#include <prometheus/metric_family.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace vardel::metrics {

class ServerInfoSeries {
 public:
  struct Listed {
    std::string label;    // the server's `server` label
    std::string address;  // its BMC's
  };
  // The listed servers by name: the series of the others go.
  void SetListed(const std::map<std::string, Listed>& listed);
  // The inventories held now by server name; listed servers without one lose their series.
  void SetInventories(const std::map<std::string, ServerInventory>& inventories);

  // The family, with one series per listed server that has an inventory.
  void Collect(std::vector<prometheus::MetricFamily>* out) const;

 private:
  struct Entry {
    std::string label;
    std::string address;  // as a label value
    // serial, manufacturer, model and BIOS version, as label values
    std::optional<std::array<std::string, 4>> inventory;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry> servers_;  // by name
};

}  // namespace vardel::metrics
