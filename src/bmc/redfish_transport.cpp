// The way of one request of a RedfishClient: past a busy BMC's rest, through the login, onto
// the event loop, and again after a lost connection, a 503 or an ended session. Every wait
// is timed on the client's clock; the time-out counts on it too.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_op.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::bmc {

void RedfishClient::requestAsync(std::string_view method, std::string_view full_path,
                                 const OrderedJson* body,
                                 const std::map<std::string, std::string>& headers, Done done) {
  auto op = std::make_shared<Op>();
  op->method = std::string(method);
  op->path = std::string(full_path);
  if (body != nullptr) op->body = JsonMarshal(*body);
  op->headers = headers;
  op->done = std::move(done);
  op->deadline = Timeout.count() > 0 ? clock_->Now() + Timeout : Clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++in_flight_;
  }
  start(op);
}

std::optional<std::chrono::milliseconds> RedfishClient::leftUntil(
    Clock::time_point deadline) const {
  if (deadline == Clock::time_point::max()) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->Now());
}

void RedfishClient::start(const OpPtr& op) {
  Clock::time_point busy_until;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_until = busy_until_;
  }
  const auto rest_left = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(busy_until - clock_->Now(), Clock::duration::zero()));
  switch (OnResting(serves_order_, rest_left, leftUntil(op->deadline))) {
    case RestChoice::kGo:
      break;
    case RestChoice::kWait:
      op->not_before = busy_until;
      break;
    case RestChoice::kRefuse:
      return finish(
          op, {{},
               Error::Of(
                   ErrorKind::kHttpStatus,
                   Sprintf("%s answered 503 (busy) a moment ago: not asked again for %d s", Address,
                           static_cast<int64_t>(
                               std::chrono::ceil<std::chrono::seconds>(rest_left).count())))});
  }
  authorize(op);
}

net::HttpClientOptions RedfishClient::loopOptions() {
  net::HttpClientOptions options = getClient().options();
  options.first_in_line = serves_order_;
  return options;
}

std::chrono::milliseconds RedfishClient::firstDelay(Op& op) const {
  const auto until = std::exchange(op.not_before, Clock::time_point{});
  const auto now = clock_->Now();
  if (until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

void RedfishClient::submit(net::HttpRequest req, const net::HttpClientOptions& options,
                           std::chrono::milliseconds delay, Done done) {
  if (delay.count() <= 0) {
    net::BmcHttpLoop().Submit(std::move(req), options, std::move(done));
    return;
  }
  // Sent from the clock's thread when the wait is over; the answer still comes on the loop's.
  auto pending =
      std::make_shared<std::pair<net::HttpRequest, Done>>(std::move(req), std::move(done));
  clock_->After(delay, [pending, options] {
    net::BmcHttpLoop().Submit(std::move(pending->first), options, std::move(pending->second));
  });
}

void RedfishClient::send(const OpPtr& op, const std::string& token,
                         std::chrono::milliseconds delay) {
  net::HttpClientOptions options = loopOptions();
  if (auto left = leftUntil(op->deadline)) {
    *left -= delay;
    if (left->count() <= 0) {
      return finish(op, {{},
                         Error::Of(ErrorKind::kTimeout,
                                   Sprintf("%s \"%s\": time-out spent before the request was sent",
                                           op->method, getURL(op->path)))});
    }
    options.timeout = *left;
  }
  net::HttpRequest req = buildAuthorized(*op, token);
  submit(std::move(req), options, delay, [this, op, token](Result<net::HttpResponse> answer) {
    onAnswer(op, token, std::move(answer));
  });
}

void RedfishClient::onAnswer(const OpPtr& op, const std::string& token,
                             Result<net::HttpResponse> answer) {
  const bool read = op->method == "GET";
  const auto left = leftUntil(op->deadline);
  if (answer.err) {
    // A kept-alive connection that the BMC had closed: nothing was read, so a read is asked
    // once more on a new connection. Actions are never sent twice.
    if (read && !op->resent && answer.value.connection_lost && (!left || left->count() > 0)) {
      op->resent = true;
      op->fresh = true;
      metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRetryConnectionLost);
      return send(op, token, std::chrono::milliseconds(0));
    }
    return finish(op, std::move(answer));
  }
  const int status = answer.value.status;
  if (status == 503) metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kBusyAnswer);
  if (status == 401 && !token.empty() && !op->relogged) {
    // The session ended on the BMC's side (expired, or the BMC restarted): one new login.
    op->relogged = true;
    metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRelogin);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (token_ == token) {
        token_.clear();
        session_url_.clear();
      }
    }
    logs::Infof("Redfish session on %s is no longer valid: logging in again", Address);
    return authorize(op);
  }
  if (status == 503 && !op->first_busy) op->first_busy = clock_->Now();
  if (status == 503 && read) {
    const BusyStep step =
        NextBusyStep(answer.value, op->busy_retries, left, std::chrono::system_clock::now());
    if (step.again) {
      // The connection carried a whole answer and stays usable: a new one next to it could
      // take a third slot on a BMC that keeps only two.
      ++op->busy_retries;
      metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kRetryBusy);
      return send(op, token, step.pause);
    }
    if (op->busy_retries < kBusyRetries) {
      logs::Infof(
          "Redfish GET %s answered 503 and asks to wait %s s, more than the time-out "
          "leaves: not asked again",
          getURL(op->path), step.asked ? std::to_string(step.asked->count()) : std::string("?"));
    }
  }
  // Counted from the first 503: tries that already spent the pause waiting need no more.
  if (status == 503) setBusy(answer.value, op->first_busy.value_or(clock_->Now()));
  finish(op, std::move(answer));
}

void RedfishClient::finish(const OpPtr& op, Result<net::HttpResponse> answer) {
  // A refusal names who was refused (DecodeResponse, StatusError).
  if (!answer.err && (answer.value.status == 401 || answer.value.status == 403)) {
    answer.value.sent_as = Username;
  }
  std::string url;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    if (closed_ && in_flight_ == 0) {
      url = std::move(session_url_);
      token = std::move(token_);
      session_url_.clear();
      token_.clear();
    }
  }
  // Before `done`, which may let go of the client.
  if (!token.empty()) {
    SendLogout(url, {"X-Auth-Token", token}, getHost(), std::chrono::seconds(5), nullptr);
  }
  Done done = std::move(op->done);
  done(std::move(answer));
}

}  // namespace vardel::bmc
