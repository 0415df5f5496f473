#pragma once

// The health report: tells the control plane that the agent is alive.

#include <memory>

#include "client/vardel_api_client.h"
#include "worker/worker.h"

namespace vardel::worker {

class HealthyHandler : public WorkerHandler {
 public:
  explicit HealthyHandler(std::shared_ptr<client::VardelAPIClient> api_client);
  void Handle() override;

 private:
  std::shared_ptr<client::VardelAPIClient> ApiClient;
};

std::shared_ptr<HealthyHandler> NewHealthyHandler(
    std::shared_ptr<client::VardelAPIClient> api_client);

}  // namespace vardel::worker
