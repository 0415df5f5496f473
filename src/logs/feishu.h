#pragma once

// Feishu group-webhook alerts: one interactive card per error line, posted by a background
// sender.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "net/http_client.h"

namespace vardel::logs {

struct FeishuCardFields {
  std::string title;
  std::string time;   // "2024-03-05 07:08:09"
  std::string level;  // lower case; shown upper-cased
  std::string region;
  std::string host;
  std::string message;
};

// The card document, compact, keys sorted, & < > escaped.
std::string FeishuCard(const FeishuCardFields& f);

// Where a webhook URL may be shown: its scheme and host (with port), never its path, whose
// token is the webhook's secret, nor any user information. "[hidden]" without a scheme.
std::string RedactedEndpoint(std::string_view url);

class FeishuClient {
 public:
  static constexpr size_t kDefaultQueueLimit = 100;

  explicit FeishuClient(std::string endpoint,
                        std::chrono::milliseconds timeout = std::chrono::seconds(300),
                        size_t queue_limit = kDefaultQueueLimit);
  // Waits a little (at most `kDrainLimit`) for queued cards, then lets the sender go.
  ~FeishuClient();
  FeishuClient(const FeishuClient&) = delete;
  FeishuClient& operator=(const FeishuClient&) = delete;

  // Posts the card and waits for the answer; failures are written by the console logger,
  // never returned.
  void Push(const FeishuCardFields& fields);
  // Queues the card for the background sender and returns at once: an unanswered webhook
  // never holds up the caller. When the queue is full the card is dropped and a console
  // line says so, with the number dropped so far.
  void Send(FeishuCardFields fields);

  static constexpr std::chrono::seconds kDrainLimit{5};

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the sender thread
  std::thread sender_;            // started with the first card; guarded by queue_->mu
};

}  // namespace vardel::logs
