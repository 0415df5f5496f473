#pragma once

// The power checker: reads every server's power state each run, reports the differences
// (or, every eleventh quiet run, the complete list) in batches of 10.
//
// Every report goes through one ordered path: a state to report joins the pending states
// (one per server, the newest replacing an older one still unsent), and a send takes them
// all, one request at a time. A state stays pending until a report of it is answered 200,
// however long the control plane is away; a task of its own sends again after a pause
// while any is pending, so a report reaches the control plane soon after it is back and
// a stale state never follows a newer one of the same server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wait_clock.h"
#include "client/vardel_api_client.h"
#include "worker/physical_servers_manager.h"
#include "worker/retry_task.h"
#include "worker/worker.h"

namespace vardel::worker {

class ServerPowerCheckerHandler : public WorkerHandler {
 public:
  static constexpr size_t kBatchSize = 10;
  static constexpr int kFullReportEvery = 10;

  // Starts the retry task. `retry_pause` is the wait, timed on `clock`, before each further
  // attempt while states are pending.
  ServerPowerCheckerHandler(std::shared_ptr<client::VardelAPIClient> api_client,
                            std::shared_ptr<PhysicalServersManager> manager,
                            std::chrono::milliseconds retry_pause = std::chrono::seconds(5),
                            WaitClock& clock = RealWaitClock());
  // Stops the retry task.
  ~ServerPowerCheckerHandler() override;

  void Handle() override;

  // Ends the retry task (a pause in progress is cut short) and waits for it; states still
  // pending are dropped, with an error line naming their servers. Safe to call more than once.
  void StopRetry();

  // Adds the states to the pending ones (a server's newer state replaces its older one),
  // then sends every pending state; true when nothing is left pending.
  bool ReportPowerState(const std::vector<client::PowerState>& list);
  // Sends every pending state in batches, in name order, one request at a time; each state
  // answered 200 leaves (unless a newer one replaced it meanwhile). A transport error ends
  // the send: the control plane is away and the rest waits for the next one. States of
  // servers no longer managed are dropped first. True when nothing is left pending.
  bool SendPending();
  // One request; true when answered 200. `unreachable` is set on a transport error.
  bool ReportBatchPowerState(const std::vector<client::PowerState>& batch,
                             bool* unreachable = nullptr);

  // Servers with a state waiting to be acknowledged, and those states.
  size_t RetryQueueLength();
  std::map<std::string, std::string> PendingStates();

 private:
  void pend(const std::vector<client::PowerState>& list);
  void publish(size_t pending);

  std::shared_ptr<client::VardelAPIClient> ApiClient;
  std::shared_ptr<PhysicalServersManager> Manager;

  // The one ordered path: held for a whole send, so sends never overlap.
  std::mutex send_mu_;
  // Guards pending_; never held while sending.
  std::mutex mu_;
  std::map<std::string, std::string> pending_;  // server -> newest unacknowledged state

  // A counter: quiet runs (no difference) since the last complete report, that one
  // included; at 0 the next quiet run reports the complete list. Touched only by Handle,
  // which the worker never runs twice at once.
  int quiet_runs_since_full_report_ = 0;

  // Last: its thread sends through the members above.
  RetryTask retry_;
};

std::shared_ptr<ServerPowerCheckerHandler> NewServerPowerCheckerHandler(
    std::shared_ptr<client::VardelAPIClient> api_client,
    std::shared_ptr<PhysicalServersManager> manager,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(5),
    WaitClock& clock = RealWaitClock());

// Cuts a list into batches of at most `size` records, keeping the order.
std::vector<std::vector<client::PowerState>> SplitIntoBatches(
    const std::vector<client::PowerState>& list, size_t size);

}  // namespace vardel::worker
