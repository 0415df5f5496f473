#pragma once

// A BMC driver for the API tests that records every call in a shared journal and answers
// as scripted, and the factory the Server is given to build it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bmc/bmc_manager.h"

namespace vardel::api::testing {

// Everything the drivers of one test did, in order ("PowerOn", "RestartFromPxe(UEFI)", ...).
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// How the scripted BMC answers.
struct BmcScript {
  std::string power_state = bmc::kPowerOn;
  std::optional<bmc::ServerInfo> info;  // what CollectServer*Info return; power_state is set
  // Operation name -> error text of its failure.
  std::map<std::string, std::string> failures;
  // Called at the start of every operation with its name (to look at the world then).
  std::function<void(const std::string& op)> on_call;
};

class ScriptedBMC : public bmc::BMCManager {
 public:
  ScriptedBMC(BmcScript script, std::shared_ptr<Journal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}

  Error Close() override {
    journal_->Add("Close");
    return Error();
  }
  Result<std::string> CollectPowerState() override {
    if (Error e = call("CollectPowerState")) return {"", e};
    return {script_.power_state, Error()};
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override {
    return info("CollectServerBasicInfo");
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override {
    return info("CollectServerInfo");
  }
  bmc::DescribeMap Describe() override { return {}; }
  Error PowerOff() override { return call("PowerOff"); }
  Error PowerOn() override { return call("PowerOn"); }
  Error Restart() override { return call("Restart"); }
  Error RestartFromCD(const std::string& m) override { return call("RestartFromCD", m); }
  Error RestartFromHDD(const std::string& m) override { return call("RestartFromHDD", m); }
  Error RestartFromPxe(const std::string& m) override { return call("RestartFromPxe", m); }
  Error Shutdown() override { return call("Shutdown"); }
  Error StartFromPxe(const std::string& m) override { return call("StartFromPxe", m); }
  Result<std::string> UpdateVNCPassword(const std::string&) override {
    return {"", call("UpdateVNCPassword")};
  }

 private:
  Error call(const std::string& op) {
    journal_->Add(op);
    return outcome(op);
  }
  Error call(const std::string& op, const std::string& mode) {
    journal_->Add(op + "(" + mode + ")");
    return outcome(op);
  }
  Error outcome(const std::string& op) {
    if (script_.on_call) script_.on_call(op);
    auto it = script_.failures.find(op);
    return it == script_.failures.end() ? Error() : Error(it->second);
  }
  Result<std::unique_ptr<bmc::ServerInfo>> info(const std::string& op) {
    if (Error e = call(op)) return {nullptr, e};
    bmc::ServerInfo i = script_.info.value_or(bmc::ServerInfo{});
    if (!script_.info) i.PowerState = script_.power_state;
    return {std::make_unique<bmc::ServerInfo>(i), Error()};
  }

  const BmcScript script_;
  const std::shared_ptr<Journal> journal_;
};

// Builds ScriptedBMCs from one script and remembers the factory's arguments.
class ScriptedFactory {
 public:
  struct Args {
    std::string address, username, password, manufacturer;
    int64_t timeout = 0;
    bool operator==(const Args&) const = default;
  };

  BmcScript script;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  std::function<bmc::BMCManagerPtr(const std::string&, const std::string&, const std::string&,
                                   const std::string&, int64_t)>
  Factory() {
    return [this](const std::string& a, const std::string& u, const std::string& p,
                  const std::string& m, int64_t t) -> bmc::BMCManagerPtr {
      {
        std::lock_guard<std::mutex> g(mu_);
        built_.push_back(Args{a, u, p, m, t});
      }
      journal->Add("New");
      return std::make_shared<ScriptedBMC>(script, journal);
    };
  }
  std::vector<Args> Built() const {
    std::lock_guard<std::mutex> g(mu_);
    return built_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Args> built_;
};

}  // namespace vardel::api::testing
