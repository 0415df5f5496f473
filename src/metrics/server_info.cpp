#include "metrics/server_info.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace vardel::metrics {

ServerInfoSeries::ServerInfoSeries(prometheus::Registry& registry)
    : family_(prometheus::BuildGauge()
                  .Name("vardel_server_info")
                  .Help("A managed server's identity from its last inventory; always 1.")
                  .Register(registry)) {}

void ServerInfoSeries::SetListed(std::map<std::string, Listed> listed) {
  std::lock_guard guard(mu_);
  for (auto it = servers_.begin(); it != servers_.end();) {
    auto l = listed.find(it->first);
    if (l == listed.end()) {
      if (it->second.gauge != nullptr) family_.Remove(it->second.gauge);
      it = servers_.erase(it);
      continue;
    }
    it->second.listed = std::move(l->second);
    Refresh(it->second);
    listed.erase(l);
    ++it;
  }
  for (auto& [name, l] : listed) servers_[name].listed = std::move(l);
}

void ServerInfoSeries::SetInventories(const std::map<std::string, ServerInventory>& inventories) {
  std::lock_guard guard(mu_);
  for (auto& [name, e] : servers_) {
    auto it = inventories.find(name);
    e.inventory.reset();
    if (it != inventories.end()) e.inventory = it->second;
    Refresh(e);
  }
}

void ServerInfoSeries::Refresh(Entry& e) {
  prometheus::Labels want;
  if (e.inventory) {
    // Every value comes from a BMC or the control plane: bounded like the server names.
    want = {{"server", e.listed.label},
            {"bmc_address", LabelValue(e.listed.address)},
            {"serial", LabelValue(e.inventory->serial)},
            {"manufacturer", LabelValue(e.inventory->manufacturer)},
            {"model", LabelValue(e.inventory->model)},
            {"bios_version", LabelValue(e.inventory->bios_version)}};
  }
  if (e.gauge != nullptr && want == e.labels) return;
  if (e.gauge != nullptr) family_.Remove(e.gauge);
  e.gauge = nullptr;
  e.labels = want;
  if (e.inventory) {
    e.gauge = &family_.Add(want);
    e.gauge->Set(1);
  }
}

}  // namespace vardel::metrics
