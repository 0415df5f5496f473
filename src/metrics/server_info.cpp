/*
 * Keeps the label values of the info series by server name and turns them into one gauge family on
 * demand. SetListed decides which servers have an entry, SetInventories fills in their identities,
 * and Collect emits the entries that have one. They share one mutex, so a scrape sees no half-made
 * update.
 */
#include "metrics/server_info.h"

#include <utility>

namespace vardel::metrics {

void ServerInfoSeries::SetListed(const std::map<std::string, Listed>& listed) {
  std::lock_guard guard(mu_);
  for (auto it = servers_.begin(); it != servers_.end();) {
    // Drops servers that left the list together with their inventory; the others keep theirs, so a
    // new list does not blank their series.
    if (!listed.contains(it->first)) {
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, l] : listed) {
    // A newly listed server starts without an inventory and has no series until a later
    // SetInventories brings one.
    Entry& e = servers_[name];
    e.label = l.label;
    // Every value comes from a BMC or the control plane: bounded like the server names.
    e.address = LabelValue(l.address);
  }
}

void ServerInfoSeries::SetInventories(const std::map<std::string, ServerInventory>& inventories) {
  std::lock_guard guard(mu_);
  // Walks the listed servers, not the argument, so an inventory under an unlisted name is ignored.
  for (auto& [name, e] : servers_) {
    auto it = inventories.find(name);
    if (it == inventories.end()) {
      e.inventory.reset();
      continue;
    }
    const ServerInventory& inv = it->second;
    e.inventory = std::array<std::string, 4>{LabelValue(inv.serial), LabelValue(inv.manufacturer),
                                             LabelValue(inv.model), LabelValue(inv.bios_version)};
  }
}

void ServerInfoSeries::Collect(std::vector<prometheus::MetricFamily>* out) const {
  prometheus::MetricFamily family{"vardel_server_info",
                                  "A managed server's identity from its last inventory; always 1.",
                                  prometheus::MetricType::Gauge,
                                  {}};
  {
    std::lock_guard guard(mu_);
    for (const auto& [name, e] : servers_) {
      if (!e.inventory) continue;
      const auto& [serial, manufacturer, model, bios] = *e.inventory;
      prometheus::ClientMetric& m = family.metric.emplace_back();
      // By label name, as the library orders them.
      m.label = {{"bios_version", bios}, {"bmc_address", e.address}, {"manufacturer", manufacturer},
                 {"model", model},       {"serial", serial},         {"server", e.label}};
      m.gauge.value = 1;
    }
  }
  out->push_back(std::move(family));
}

}  // namespace vardel::metrics
