#pragma once

// A BMC driver with virtual media for the API tests: every driver a test's factory builds
// shares one world (the slots, what fails next, the journal of calls), so that an eject
// owed by one order and retried later by another driver is seen in one place.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bmc/bmc_manager.h"

namespace vardel::api::testing {

struct MediaWorld {
  std::mutex mu;
  std::vector<std::string> journal;  // "New(user)", "Insert(url|user|pass)", "Eject(a,b)", ...
  std::vector<bmc::MediaSlot> slots{{"/redfish/v1/Managers/1/VirtualMedia/CD1",
                                     "CD1",
                                     false,
                                     {"CD", "DVD"},
                                     "",
                                     false,
                                     true,
                                     "NotConnected"}};
  // The next insert's failure (kept in the slot or not as `leave_in_slot` says).
  bmc::MediaCause insert_cause = bmc::MediaCause::kNone;
  std::string insert_error;
  bool leave_in_slot = false;
  int ejects_failing = 0;  // the next n ejects fail (slot_busy)
  std::string restart_error;
  bool list_fails = false;
  // Called (unlocked) when the slots are listed, to hold the order there.
  std::function<void()> on_list;

  void Add(std::string entry) {
    std::lock_guard g(mu);
    journal.push_back(std::move(entry));
  }
  std::vector<std::string> Journal() {
    std::lock_guard g(mu);
    return journal;
  }
  bool AnyInserted() {
    std::lock_guard g(mu);
    return std::any_of(slots.begin(), slots.end(),
                       [](const bmc::MediaSlot& s) { return s.inserted; });
  }
};

class MediaBMC : public bmc::BMCManager {
 public:
  explicit MediaBMC(std::shared_ptr<MediaWorld> world) : w_(std::move(world)) {}

  Result<std::vector<bmc::MediaSlot>> ListVirtualMedia() override {
    w_->Add("List");
    if (w_->on_list) w_->on_list();
    std::lock_guard g(w_->mu);
    if (w_->list_fails) return {{}, Error("connection refused")};
    return {w_->slots, Error()};
  }
  bmc::MediaResult InsertVirtualMedia(const bmc::MediaImage& image) override {
    w_->Add("Insert(" + image.url + "|" + image.username + "|" + image.password + ")");
    std::lock_guard g(w_->mu);
    bmc::MediaResult r;
    bmc::MediaSlot& slot = w_->slots.front();
    r.requests = 2;
    if (w_->insert_cause != bmc::MediaCause::kNone) {
      r.cause = w_->insert_cause;
      r.err = Error(w_->insert_error);
      if (w_->leave_in_slot) {
        slot.image = image.url;
        slot.inserted = true;
      }
      r.slot = slot;
      return r;
    }
    slot.image = image.url;
    slot.inserted = true;
    r.slot = slot;
    return r;
  }
  bmc::MediaResult EjectVirtualMedia(const std::vector<std::string>& paths) override {
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ",") + p;
    w_->Add("Eject(" + joined + ")");
    std::lock_guard g(w_->mu);
    bmc::MediaResult r;
    if (w_->ejects_failing > 0) {
      --w_->ejects_failing;
      r.cause = bmc::MediaCause::kSlotBusy;
      r.err = Error("the slot would not let the media go");
      return r;
    }
    for (auto& s : w_->slots) {
      if (paths.empty() || std::find(paths.begin(), paths.end(), s.path) != paths.end()) {
        s.image.clear();
        s.inserted = false;
      }
    }
    return r;
  }

  Error Close() override {
    w_->Add("Close");
    return Error();
  }
  Result<std::string> CollectPowerState() override { return {bmc::kPowerOn, Error()}; }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override { return info(); }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override { return info(); }
  bmc::DescribeMap Describe() override { return {}; }
  Error PowerOff() override { return Error(); }
  Error PowerOn() override { return Error(); }
  Error Restart() override { return Error(); }
  Error RestartFromCD(const std::string& m) override {
    w_->Add("RestartFromCD(" + m + ")");
    std::lock_guard g(w_->mu);
    return w_->restart_error.empty() ? Error() : Error(w_->restart_error);
  }
  Error RestartFromHDD(const std::string&) override { return Error(); }
  Error RestartFromPxe(const std::string& m) override {
    w_->Add("RestartFromPxe(" + m + ")");
    return Error();
  }
  Error Shutdown() override { return Error(); }
  Error StartFromPxe(const std::string& m) override {
    w_->Add("StartFromPxe(" + m + ")");
    return Error();
  }
  Result<std::string> UpdateVNCPassword(const std::string&) override { return {"", Error()}; }

 private:
  static Result<std::unique_ptr<bmc::ServerInfo>> info() {
    auto i = std::make_unique<bmc::ServerInfo>();
    i->PowerState = bmc::kPowerOn;
    return {std::move(i), Error()};
  }
  std::shared_ptr<MediaWorld> w_;
};

}  // namespace vardel::api::testing
