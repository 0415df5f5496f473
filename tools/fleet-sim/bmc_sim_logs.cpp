/*
 * Keeps a bounded event log in memory and builds the Redfish bodies for it, for the manager and
 * for the firmware inventory. Write and Clear change the log; Get matches a path and builds the
 * body from the entries at that moment, through EntriesPage for the log and Firmware for the
 * inventory. One mutex guards the entries, the next id and the clock. Get holds it while it calls
 * the two private helpers, so these must not lock it again.
 */
#include "bmc_sim_logs.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace vardel::fleetsim {

namespace {

// Used for both the manager's FirmwareVersion and the inventory's BMC entry, so the two places
// agree.
constexpr const char* kBmcVersion = "5.10.00";

OrderedJson Link(const std::string& path) { return OrderedJson{{"@odata.id", path}}; }

OrderedJson Members(const std::string& path, const std::vector<std::string>& links) {
  OrderedJson c;
  c["@odata.id"] = path;
  c["Members@odata.count"] = links.size();
  c["Members"] = OrderedJson::array();
  for (const auto& l : links) c["Members"].push_back(Link(l));
  return c;
}

// The log's times: seconds after 2027-01-01T00:00:00Z.
std::string TimeAt(int64_t seconds) {
  // Splits the seconds into days and a rest: 90061 is day 1 with 3661 left, written
  // 2027-01-02T01:01:01Z. The remainder by 28 keeps the day of the month between 01 and 28, so the
  // text stays a valid January date.
  const int64_t day = seconds / 86400;
  const int64_t rest = seconds % 86400;
  char buf[48];
  std::snprintf(buf, sizeof buf, "2027-01-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(1 + day % 28), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

}  // namespace

// A capacity of 0 is raised to 1, so the log can always keep its newest entry and
// MaxNumberOfRecords is never 0.
SimLogs::SimLogs(std::string system_path, std::string manager_path, std::string bios_version,
                 size_t capacity)
    : system_(std::move(system_path)),
      manager_(std::move(manager_path)),
      bios_version_(std::move(bios_version)),
      capacity_(capacity == 0 ? 1 : capacity) {}

// The lock is held for the whole batch, so its ids are consecutive and a reader never sees half of
// it. A count of 0 or less writes nothing.
void SimLogs::Write(int64_t count, const std::string& severity, const std::string& message) {
  std::lock_guard lock(mu_);
  for (int64_t i = 0; i < count; ++i) {
    // The id is taken before it is counted up and the clock after, so the first entry has id 1 and
    // time 1. Each entry is one second later than the one before.
    entries_.push_back(Entry{next_id_++, ++clock_, severity, message});
    // Drops the oldest entry once there is one too many: 300 entries written to an empty log of
    // capacity 256 leave ids 45 to 300.
    if (entries_.size() > capacity_) entries_.pop_front();
  }
}

void SimLogs::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  // clock_ is left alone on purpose: after 300 entries and a clear, the next one has id 1 again
  // but time 301. A reader can tell it from the old entry 1 by its Created time.
  next_id_ = 1;
}

size_t SimLogs::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Expects the caller to hold mu_; calling Size() in here would lock the mutex a second time.
OrderedJson SimLogs::EntriesPage(const std::string& base, const std::string& query) const {
  size_t page = 0;
  // Counts only when "page=" opens the query. Text that is no number gives 0, the first page.
  if (query.starts_with("page=")) page = std::strtoul(query.c_str() + 5, nullptr, 10);
  OrderedJson c;
  c["@odata.id"] = base;
  c["Name"] = "System Event Log Entries";
  c["Members@odata.count"] = entries_.size();
  c["Members"] = OrderedJson::array();
  // Newest first, as many controllers list their SEL.
  const size_t n = entries_.size();
  // With 120 entries and 50 a page, page 2 covers i from 100 to 119, and the mirrored index below
  // turns these into entries 19 down to 0, the oldest. A page past the end has no members.
  for (size_t i = page * kPageSize; i < n && i < (page + 1) * kPageSize; ++i) {
    const Entry& e = entries_[n - 1 - i];
    OrderedJson m;
    m["@odata.id"] = base + "/" + std::to_string(e.id);
    m["Id"] = std::to_string(e.id);
    m["EntryType"] = "SEL";
    m["Created"] = TimeAt(e.at);
    m["Severity"] = e.severity;
    m["MessageId"] = "Event.1.0.SimulatedEvent";
    m["Message"] = e.message;
    c["Members"].push_back(std::move(m));
  }
  // Written only when entries remain after this page, so following the links ends. Entries written
  // between two reads shift the pages, since they are counted from the newest.
  if ((page + 1) * kPageSize < n) {
    c["Members@odata.nextLink"] = base + "?page=" + std::to_string(page + 1);
  }
  return c;
}

// Picks the member by the last segment of the path, but writes the full path as its @odata.id.
OrderedJson SimLogs::Firmware(const std::string& path) const {
  const std::string id = path.substr(path.rfind('/') + 1);
  auto member = [&](const char* name, const std::string& version, bool updateable) {
    return OrderedJson{{"@odata.id", path},
                       {"Id", id},
                       {"Name", name},
                       {"Version", version},
                       {"Updateable", updateable}};
  };
  if (id == "BIOS") return member("BIOS", bios_version_, true);
  if (id == "BMC") return member("BMC", kBmcVersion, true);
  if (id == "NIC.1") return member("Simulated 25GbE", "22.31.6", false);
  // Becomes a JSON null, which Get tests for to answer nothing for an unknown member.
  return nullptr;
}

// Compares whole paths, so each resource needs its own branch. The lock is taken once here for all
// of them.
std::optional<OrderedJson> SimLogs::Get(const std::string& path, const std::string& query) const {
  const std::string sys_logs = system_ + "/LogServices";
  const std::string sel = sys_logs + "/SEL";
  const std::string mgr_logs = manager_ + "/LogServices";
  const std::string fw = std::string(kUpdateService) + "/FirmwareInventory";
  std::lock_guard lock(mu_);
  if (path == sys_logs) return Members(path, {sel});
  if (path == manager_) {
    return OrderedJson{{"@odata.id", path},
                       {"Id", path.substr(path.rfind('/') + 1)},
                       {"ManagerType", "BMC"},
                       {"FirmwareVersion", kBmcVersion},
                       {"LogServices", Link(mgr_logs)}};
  }
  if (path == sel) {
    OrderedJson s;
    s["@odata.id"] = path;
    s["Id"] = "SEL";
    s["LogEntryType"] = "SEL";
    // Gives the capacity after the constructor's adjustment, the number at which Write starts to
    // drop entries.
    s["MaxNumberOfRecords"] = capacity_;
    s["OverWritePolicy"] = "WrapsWhenFull";
    s["Entries"] = Link(sel + "/Entries");
    return s;
  }
  if (path == sel + "/Entries") return EntriesPage(path, query);
  // The manager's vendor log: listed, never read by an agent that wants SEL and Event logs.
  if (path == mgr_logs) return Members(path, {mgr_logs + "/Lclog"});
  if (path == mgr_logs + "/Lclog") {
    return OrderedJson{{"@odata.id", path},
                       {"Id", "Lclog"},
                       {"LogEntryType", "OEM"},
                       {"Entries", Link(path + "/Entries")}};
  }
  if (path == kUpdateService) {
    return OrderedJson{
        {"@odata.id", path}, {"Id", "UpdateService"}, {"FirmwareInventory", Link(fw)}};
  }
  if (path == fw) {
    const std::vector<std::string> links = {fw + "/BIOS", fw + "/BMC", fw + "/NIC.1"};
    OrderedJson c = Members(path, links);
    // $expand asked: the members' bodies in the same answer.
    if (query.find("$expand") != std::string::npos) {
      // Replaces the links in place, so the count and the order stay as Members wrote them. Each
      // link is a name Firmware knows, so none turns into null.
      for (size_t i = 0; i < links.size(); ++i) c["Members"][i] = Firmware(links[i]);
    }
    return c;
  }
  if (path.starts_with(fw + "/")) {
    OrderedJson f = Firmware(path);
    if (!f.is_null()) return f;
  }
  // Tells the caller that the path is not served here, which is different from an empty body.
  return std::nullopt;
}

}  // namespace vardel::fleetsim
