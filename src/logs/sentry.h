#pragma once

// A small Sentry event sender: parses the DSN and posts events from a background thread.

#include <memory>
#include <string>

#include "base/error.h"

namespace vardel::logs {

struct SentryDsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;  // host[:port]
  std::string path;  // prefix before the project id, "" or "/x"
  std::string project_id;

  // Where events are posted.
  std::string StoreURL() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader() const;
};

Result<SentryDsn> ParseSentryDsn(const std::string& dsn);

class SentryClient {
 public:
  static Result<std::shared_ptr<SentryClient>> New(const std::string& dsn);
  ~SentryClient();

  // Queues one event and returns its id at once; delivery happens in the background and
  // its outcome is not reported. When the queue is full the event is dropped.
  std::string CaptureMessage(const std::string& level, const std::string& message);

  // The event document for a message (exposed so its layout can be checked).
  static std::string EventJson(const std::string& event_id, const std::string& level,
                               const std::string& message);

 private:
  struct Impl;
  explicit SentryClient(SentryDsn dsn);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vardel::logs
