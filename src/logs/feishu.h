#pragma once

// Feishu group-webhook alerts: one interactive card per error line, posted synchronously.

#include <chrono>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "base/json.h"

namespace vardel::logs {

struct FeishuCardFields {
  std::string title;
  std::string time;  // "2024-03-05 07:08:09"
  std::string level;  // lower case; shown upper-cased
  std::string region;
  std::string host;
  std::string message;
};

// The card document, compact, keys sorted, & < > escaped.
std::string FeishuCard(const FeishuCardFields& f);

class FeishuClient {
 public:
  explicit FeishuClient(std::string endpoint,
                        std::chrono::milliseconds timeout = std::chrono::seconds(300));
  // Posts the card; failures are written by the console logger, never returned.
  void Push(const FeishuCardFields& fields);

 private:
  std::string endpoint_;
  HttpClient client_;
};

}  // namespace vardel::logs
