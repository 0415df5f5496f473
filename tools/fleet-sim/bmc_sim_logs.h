#pragma once

// The simulated BMC's event log and firmware inventory: a SEL that grows, wraps and is
// cleared on request, the manager's vendor log beside it, and the update service's
// FirmwareInventory. Its own lock; the core hands it the GETs under its paths.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace vardel::fleetsim {

class SimLogs {
 public:
  // The SEL holds at most `capacity` entries: older ones go as new ones come (a ring).
  SimLogs(std::string system_path, std::string manager_path, std::string bios_version,
          size_t capacity = 256);

  // `count` new entries of `severity` ("OK", "Warning", "Critical"), ids counting on.
  void Write(int64_t count, const std::string& severity, const std::string& message);
  // Empties the log; ids start over at 1 (as SELs do), times go on.
  void Clear();
  size_t Size() const;

  // The body of a GET of `path` (with its `query`) under the log or update service, or
  // nothing for a path of another part of the BMC.
  std::optional<OrderedJson> Get(const std::string& path, const std::string& query) const;

  static constexpr size_t kPageSize = 50;
  static constexpr const char* kUpdateService = "/redfish/v1/UpdateService";

 private:
  struct Entry {
    int64_t id;
    int64_t at;  // seconds after the log's epoch
    std::string severity;
    std::string message;
  };
  OrderedJson Firmware(const std::string& path) const;  // null for no such member
  OrderedJson EntriesPage(const std::string& base, const std::string& query) const;

  const std::string system_;
  const std::string manager_;
  const std::string bios_version_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  int64_t next_id_ = 1;
  int64_t clock_ = 0;
};

}  // namespace vardel::fleetsim
