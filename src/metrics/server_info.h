#pragma once

// The series vardel_server_info: one per listed server whose inventory the agent holds,
// carrying what joins and tables need (serial number, BMC address, maker, model, BIOS).

#include <prometheus/labels.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/metrics.h"

namespace vardel::metrics {

class ServerInfoSeries {
 public:
  explicit ServerInfoSeries(prometheus::Registry& registry);

  struct Listed {
    std::string label;    // the server's `server` label
    std::string address;  // its BMC's
  };
  // The listed servers by name: the series of the others go.
  void SetListed(std::map<std::string, Listed> listed);
  // The inventories held now by server name; listed servers without one lose their series.
  void SetInventories(const std::map<std::string, ServerInventory>& inventories);

 private:
  struct Entry {
    Listed listed;
    std::optional<ServerInventory> inventory;
    prometheus::Gauge* gauge = nullptr;
    prometheus::Labels labels;
  };
  // Makes the entry's series match its listing and inventory (locked).
  void Refresh(Entry& e);

  prometheus::Family<prometheus::Gauge>& family_;
  std::mutex mu_;
  std::map<std::string, Entry> servers_;  // by name
};

}  // namespace vardel::metrics
