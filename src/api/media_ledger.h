#pragma once

// The virtual media the agent inserted and has not ejected yet, by BMC and slot: kept in a
// small state file so that an agent restart forgets none of them, and shown by a gauge so
// that an alert catches media left behind. The BMC credentials an eject needs are held in
// memory only; the file names BMCs, slots and images, never a password.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vardel::api {

// More than this many slots held at once is refused (a runaway caller, not a fleet).
inline constexpr size_t kMaxHeldMedia = 1024;
// A state file larger than this is not read.
inline constexpr size_t kMaxMediaStateBytes = size_t{1} << 20;
// The state file's name, in the state socket's folder.
inline constexpr char kMediaStateFile[] = "virtual-media.json";

struct HeldMedia {
  std::string address;  // the BMC's, as the order named it
  std::string manufacturer;
  std::string slot;   // the slot resource's path
  std::string image;  // without credentials
  std::string job;    // the provisioning job's serial number; "" for an API order
  int64_t since = 0;  // Unix seconds of the insert
  // An eject is owed: it failed, or the order or job that inserted the media has ended.
  bool eject_due = false;
  bool operator==(const HeldMedia&) const = default;
};

struct BmcLogin {
  std::string username;
  std::string password;
  std::string manufacturer;
};

// Thread-safe. Every change is written to the file (when one is set) before it returns.
class MediaLedger {
 public:
  // `path` empty: kept in memory only.
  explicit MediaLedger(std::string path = "");

  // Reads the file written by an earlier run; media a provisioning job inserted become due,
  // since that job's watch did not survive the restart. A missing file is no error.
  Error Load();

  // Records an insert (replacing what was held for that slot). Refused past kMaxHeldMedia.
  Error Add(HeldMedia media);
  void Remove(const std::string& address, const std::string& slot);
  void SetDue(const std::string& address, const std::string& slot, bool due);
  // Marks due every slot held for the job of serial number `sn`; the slots marked.
  std::vector<HeldMedia> EndJob(const std::string& sn);

  std::vector<HeldMedia> Held(const std::string& address) const;
  std::vector<HeldMedia> All() const;
  std::vector<HeldMedia> Due() const;

  // The credentials of the order that inserted into the BMC, for a later eject.
  void SetLogin(const std::string& address, BmcLogin login);
  std::optional<BmcLogin> Login(const std::string& address) const;

  const std::string& path() const { return path_; }

 private:
  // Writes the file and the gauge (locked).
  void publishLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, HeldMedia> held_;  // by address and slot
  std::map<std::string, BmcLogin> logins_;
};

}  // namespace vardel::api
