/*
 * Stands in for the two ends the worker talks to, BMCs and the control plane, without using the
 * network. A FakeFactory's function goes to the registry, which builds FakeBMCs through it; tests
 * reach those again with FakeOf or Built and script their answers. RecordingClient hands out the
 * server list and stores each report before returning the scripted answer. Each fake guards its
 * script and records with its own mutex, so tests may change them while worker threads run. Driver
 * and client hooks are called with that mutex released and may block or call back into the fake;
 * the factory's build hook is called with it held.
 */
#pragma once

// Fakes shared by the worker tests: a scriptable BMC driver and a control-plane client that
// records what it is asked to send.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bmc/bmc_manager.h"
#include "client/vardel_api_client.h"
#include "config/config.h"
#include "support/null_bmc.h"
#include "worker/physical_servers_manager.h"

namespace vardel::worker::testing {

// A power reading: a state word, or a failure when `fail` is set.
struct Reading {
  // Used only when `fail` is false.
  std::string state;
  bool fail = false;
  // Has no effect unless `fail` is set as well.
  bool out_of_resources = false;  // the failure is the agent's lack of resources
};

class FakeBMC : public vardel::testing::NullBMC {
 public:
  FakeBMC(std::string address, std::string user, std::string password, std::string manufacturer)
      : address_(std::move(address)),
        user_(std::move(user)),
        password_(std::move(password)),
        manufacturer_(std::move(manufacturer)) {}

  // The next power readings, one per call; the last one repeats.
  void SetReadings(std::vector<Reading> readings) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces whatever is left of the earlier script. An empty vector brings back the default,
    // power on at every call.
    readings_.assign(readings.begin(), readings.end());
  }
  // Errors for the next inventory collections, one per call, before the inventory is given.
  void SetInfoErrors(std::vector<Error> errors) {
    std::lock_guard<std::mutex> g(mu_);
    info_errors_.assign(errors.begin(), errors.end());
  }
  // Without an inventory, which is how a new driver starts, a collection fails once the queued
  // errors are used up.
  void SetInfo(std::optional<bmc::ServerInfo> info) {
    std::lock_guard<std::mutex> g(mu_);
    info_ = std::move(info);
  }
  // Each reading waits this long (the BMC's answer time).
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    delay_ = d;
  }
  // Called at the start of every power reading.
  void OnRead(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_read_ = std::move(fn);
  }
  // Called at the start of every inventory collection.
  void OnInfo(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_info_ = std::move(fn);
  }
  // Counts failed collections too, but not one still held in its OnInfo hook.
  int InfoCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return info_calls_;
  }
  int CloseCount() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_;
  }
  const std::string& Password() const { return password_; }
  const std::string& Manufacturer() const { return manufacturer_; }
  const std::string& Address() const { return address_; }

  // Only counted: the fake goes on answering after it, so a test checks CloseCount to learn
  // whether it was closed.
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    ++closes_;
    return Error();
  }
  // Picks the reading and delay under the lock, then runs the hook and sleeps without it, so a
  // slow reading does not block setters or other readings. A hook that calls SetReadings therefore
  // affects the next call, not this one.
  Result<std::string> CollectPowerState() override {
    Reading r;
    std::chrono::milliseconds delay;
    std::function<void()> on_read;
    {
      std::lock_guard<std::mutex> g(mu_);
      on_read = on_read_;
      if (!readings_.empty()) {
        r = readings_.front();
        // The last reading stays in the queue and repeats: with On, then a failure, the first call
        // gives On and every later one fails.
        if (readings_.size() > 1) readings_.pop_front();
      } else {
        r = Reading{bmc::kPowerOn};
      }
      delay = delay_;
    }
    if (on_read) on_read();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // Tested first, because `fail` is set in this case too and the plain failure below would hide
    // it.
    if (r.fail && r.out_of_resources) {
      return {"", Error::OutOfResources("socket: too many open files")};
    }
    if (r.fail) return {"", Error("bmc " + address_ + " unreachable")};
    return {r.state, Error()};
  }
  // Shares the script of the full collection: it counts in InfoCalls and uses up a queued error.
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override {
    return CollectServerInfo();
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override {
    std::function<void()> on_info;
    {
      std::lock_guard<std::mutex> g(mu_);
      on_info = on_info_;
    }
    // Runs before the answer is chosen, so unlike a power reading's hook it can still change the
    // result of this same call.
    if (on_info) on_info();
    std::lock_guard<std::mutex> g(mu_);
    ++info_calls_;
    if (!info_errors_.empty()) {
      Error e = info_errors_.front();
      info_errors_.pop_front();
      return {nullptr, e};
    }
    if (!info_) return {nullptr, Error("inventory of " + address_ + " unavailable")};
    // Gives the caller its own copy; the scripted inventory stays for the next call.
    return {std::make_unique<bmc::ServerInfo>(*info_), Error()};
  }
  bmc::DescribeMap Describe() override {
    return {
        {"address", address_}, {"manufacturer", manufacturer_}, {bmc::kDescribeDriverKey, "fake"}};
  }

 private:
  // Fixed at construction, which is why the getters and Describe read them without the lock.
  const std::string address_, user_, password_, manufacturer_;
  // Guards the fields below it.
  std::mutex mu_;
  std::deque<Reading> readings_;
  std::optional<bmc::ServerInfo> info_;
  std::deque<Error> info_errors_;
  std::chrono::milliseconds delay_{0};
  std::function<void()> on_read_;
  std::function<void()> on_info_;
  int closes_ = 0;
  int info_calls_ = 0;
};

// Builds FakeBMCs and remembers every one it built, in order.
class FakeFactory {
 public:
  // The returned function keeps a pointer to this factory, which must outlive every holder of the
  // function.
  BMCManagerFactory Factory() {
    return [this](const std::string& a, const std::string& u, const std::string& p,
                  const std::string& m, int64_t timeout) -> bmc::BMCManagerPtr {
      auto d = std::make_shared<FakeBMC>(a, u, p, m);
      std::lock_guard<std::mutex> g(mu_);
      timeouts_.push_back(timeout);
      built_.push_back(d);
      // Runs with the factory's lock held, so the callback must not call the factory's own
      // methods. The driver's setters are fine, having their own lock, and what they set is in
      // place before the caller gets the driver.
      if (on_build_) on_build_(*d);
      return d;
    };
  }
  // Called for every new driver (for example to give it readings or an inventory).
  void OnBuild(std::function<void(FakeBMC&)> fn) {
    // Applies to drivers built from now on; those already built are left as they are.
    std::lock_guard<std::mutex> g(mu_);
    on_build_ = std::move(fn);
  }
  std::vector<std::shared_ptr<FakeBMC>> Built() {
    std::lock_guard<std::mutex> g(mu_);
    return built_;
  }
  // In build order, so an index here matches the same index in Built.
  std::vector<int64_t> Timeouts() {
    std::lock_guard<std::mutex> g(mu_);
    return timeouts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeBMC>> built_;
  std::vector<int64_t> timeouts_;
  std::function<void(FakeBMC&)> on_build_;
};

// The driver the registry stores for `name`, as a FakeBMC.
inline std::shared_ptr<FakeBMC> FakeOf(PhysicalServersManager& m, const std::string& name) {
  // Null when the stored driver is missing or not a FakeBMC; check it before use if the name may
  // be absent.
  return std::dynamic_pointer_cast<FakeBMC>(m.GetManager(name));
}

// Records the reports; answers with a status chosen per call (or a transport error).
class RecordingClient : public client::VardelAPIClient {
 public:
  // What to answer: a status, or a transport error when `error` is not empty.
  struct Answer {
    int status = 200;
    std::string error;
    std::string body;

    static Answer Status(int status, std::string body = "") {
      return {status, "", std::move(body)};
    }
    // The status 0 is not passed on: with an error set, Respond returns a default response beside
    // it.
    static Answer Fail(std::string error) { return {0, std::move(error), ""}; }
  };
  using PowerAnswerFn = std::function<Answer(const std::vector<client::PowerState>&)>;

  // The four calls overridden below answer from memory and never use the connection details given
  // to the base.
  RecordingClient() : client::VardelAPIClient("127.0.0.1:1", "ak", "sk", nullptr) {}

  void SetPowerAnswer(PowerAnswerFn fn) {
    std::lock_guard<std::mutex> g(mu_);
    power_answer_ = std::move(fn);
  }
  void SetInfoAnswer(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    info_answer_ = std::move(a);
  }
  void SetHealthAnswer(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    health_answer_ = std::move(a);
  }
  // Called at the start of every inventory report, outside the client's lock.
  void OnInfoReport(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_info_report_ = std::move(fn);
  }
  // Sets both together, so a later call without an error also ends a scripted failure.
  void SetList(std::vector<client::PhysicalServerConfig> list, std::string error = "") {
    std::lock_guard<std::mutex> g(mu_);
    list_ = std::move(list);
    list_error_ = std::move(error);
  }

  std::vector<std::vector<client::PowerState>> PowerReports() {
    std::lock_guard<std::mutex> g(mu_);
    return power_reports_;
  }
  std::vector<std::map<std::string, bmc::ServerInfo>> InfoReports() {
    std::lock_guard<std::mutex> g(mu_);
    return info_reports_;
  }
  int ListCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return list_calls_;
  }
  int HealthReports() {
    std::lock_guard<std::mutex> g(mu_);
    return health_reports_;
  }
  // Leaves the call counters, the list and the scripted answers as they are.
  void ClearReports() {
    std::lock_guard<std::mutex> g(mu_);
    power_reports_.clear();
    info_reports_.clear();
  }
  // Waits (bounded) until `pred` holds over the power reports.
  bool WaitPower(
      const std::function<bool(const std::vector<std::vector<client::PowerState>>&)>& pred,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    // `pred` runs with the lock held, so it must look only at its argument and not call this
    // client. Only a power report wakes the wait early.
    return cv_.wait_for(g, limit, [&] { return pred(power_reports_); });
  }

  Result<net::HttpResponse> ReportHealth() override {
    std::lock_guard<std::mutex> g(mu_);
    ++health_reports_;
    return Respond(health_answer_);
  }
  Result<net::HttpResponse> ReportPowerState(
      const std::vector<client::PowerState>& states) override {
    PowerAnswerFn fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      fn = power_answer_;
    }
    // Called unlocked, so it may block to hold a report in flight. The report is stored only after
    // it returns, so WaitPower cannot see one whose answer is still being decided.
    Answer a = fn ? fn(states) : Answer{};
    {
      std::lock_guard<std::mutex> g(mu_);
      power_reports_.push_back(states);
    }
    cv_.notify_all();
    return Respond(a);
  }
  Result<net::HttpResponse> ReportPhysicalServerInfo(
      const std::map<std::string, bmc::ServerInfo>& infos) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      hook = on_info_report_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> g(mu_);
    info_reports_.push_back(infos);
    // Read after the hook, which can thus still choose this report's answer. The inventories are
    // recorded whether or not the answer is a failure.
    return Respond(info_answer_);
  }
  Result<std::vector<client::PhysicalServerConfig>> ListPhysicalServers() override {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the error check, so failed pulls are included.
    ++list_calls_;
    if (!list_error_.empty()) return {{}, Error(list_error_)};
    return {list_, Error()};
  }

 private:
  // Only a transport error becomes an Error. A status such as 503 comes back as a normal response,
  // and the code under test has to look at the status itself.
  static Result<net::HttpResponse> Respond(const Answer& a) {
    if (!a.error.empty()) return {net::HttpResponse{}, Error(a.error)};
    net::HttpResponse r;
    r.status = a.status;
    r.body = a.body;
    return {r, Error()};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  PowerAnswerFn power_answer_;
  std::function<void()> on_info_report_;
  Answer info_answer_, health_answer_;
  std::vector<client::PhysicalServerConfig> list_;
  std::string list_error_;
  int list_calls_ = 0;
  int health_reports_ = 0;
  std::vector<std::vector<client::PowerState>> power_reports_;
  std::vector<std::map<std::string, bmc::ServerInfo>> info_reports_;
};

// The address follows from the name, so s01 sits at host bmc-s01; tests rely on this to pick out a
// driver or to match log lines.
inline client::PhysicalServerConfig Server(const std::string& name,
                                           const std::string& password = "pw",
                                           const std::string& manufacturer = "") {
  return client::PhysicalServerConfig{name, "https://bmc-" + name, "admin", password, manufacturer};
}

inline config::Config TestConfig() {
  config::Config c;
  c.BMCTimeout = 7;
  return c;
}

}  // namespace vardel::worker::testing
