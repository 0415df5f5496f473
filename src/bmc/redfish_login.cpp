// The session life cycle of a RedfishClient: which proof a request carries, the one login
// that the requests needing a session wait for, and what is done with its answer.

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_op.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::bmc {

namespace {

// An error about `what` of the BMC at `address` that keeps the kind of its cause.
Error Wrapped(std::string_view what, const std::string& address, const Error& cause) {
  return Error::Of(cause.kind(), Sprintf("%s %s got error: %v", what, address, cause));
}

}  // namespace

void RedfishClient::authorize(const OpPtr& op) {
  if (auth_ == RedfishAuth::kBasic) return send(op, "", firstDelay(*op));
  enum class Proof { kBasic, kToken, kWait, kRefused } proof = Proof::kBasic;
  std::string token;
  bool first = false;
  std::optional<std::chrono::milliseconds> no_login;
  std::string why_not;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Under kAuto a BMC whose login gave a session of no use gets Basic until the agent
    // starts again; under kSession it is not asked to log in again for a while.
    if (!basic_chosen_ && token_.empty() && auth_ == RedfishAuth::kAuto &&
        GaveUnusableSession(Address)) {
      basic_chosen_ = true;
    }
    if (basic_chosen_) {
      proof = Proof::kBasic;
    } else if (!token_.empty()) {
      proof = Proof::kToken;
      token = token_;
    } else if (!logging_in_ && (no_login = UnusableLoginRest(Address, *clock_, &why_not))) {
      proof = Proof::kRefused;
    } else {
      login_waiters_.emplace_back([this, op](const Error& err, const std::string& got) {
        if (err) return finish(op, {{}, err});
        send(op, got, firstDelay(*op));
      });
      first = !logging_in_;
      logging_in_ = true;
      proof = Proof::kWait;
    }
  }
  switch (proof) {
    case Proof::kWait:
      if (first) startLogin(op->deadline);
      return;
    case Proof::kRefused:
      return finish(
          op,
          {{},
           Error::Of(ErrorKind::kAuth,
                     Sprintf("Redfish login to %s gave no usable session a moment ago%s: not "
                             "tried again for %d s",
                             Address, why_not.empty() ? "" : " (" + why_not + ")",
                             static_cast<int64_t>(
                                 std::chrono::ceil<std::chrono::seconds>(*no_login).count())))});
    case Proof::kBasic:
    case Proof::kToken:
      return send(op, token, firstDelay(*op));
  }
}

void RedfishClient::startLogin(Clock::time_point deadline) {
  if (auth_ != RedfishAuth::kAuto) return login(deadline);
  // Does the service root offer sessions? It answers without credentials.
  net::HttpClientOptions options = loopOptions();
  if (auto left = leftUntil(deadline))
    options.timeout = std::max(*left, std::chrono::milliseconds(1));
  Op root;
  root.method = "GET";
  root.path = "/redfish/v1";
  net::HttpRequest req = buildAuthorized(root, "");
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  net::BmcHttpLoop().Submit(
      std::move(req), options, [this, deadline](const Result<net::HttpResponse>& answer) {
        if (answer.err)
          return settleLogin(Wrapped("Redfish service root of", Address, answer.err), "");
        auto [doc, err] = DecodeResponse(answer.value);
        if (err) return settleLogin(Wrapped("Redfish service root of", Address, err), "");
        const bool offers =
            doc.contains("SessionService") || (doc.contains("Links") && doc["Links"].is_object() &&
                                               doc["Links"].contains("Sessions"));
        if (!offers) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            basic_chosen_ = true;
          }
          return settleLogin(Error(), "");
        }
        login(deadline);
      });
}

void RedfishClient::login(Clock::time_point deadline) {
  net::HttpClientOptions options = loopOptions();
  options.max_body_bytes = size_t{64} * 1024;
  if (auto left = leftUntil(deadline))
    options.timeout = std::max(*left, std::chrono::milliseconds(1));
  Op op;
  op.method = "POST";
  op.path = kSessionsPath;
  OrderedJson body = OrderedJson::object();
  body["UserName"] = Username;
  body["Password"] = Password;
  op.body = JsonMarshal(body);
  net::HttpRequest req = buildAuthorized(op, "");
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  req.keep_status_on_body_error = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    login_sent_ = true;
  }
  metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kLogin);
  // A login is never sent twice: a second one would take a second slot of the BMC's table.
  net::BmcHttpLoop().Submit(std::move(req), options,
                            [this](const Result<net::HttpResponse>& answer) { onLogin(answer); });
}

void RedfishClient::onLogin(const Result<net::HttpResponse>& answer) {
  if (answer.err) return settleLogin(Wrapped("Redfish login to", Address, answer.err), "");
  const net::HttpResponse& r = answer.value;
  // The standard allows all three; a 204 carries the token and Location in its head only.
  if (r.status == 200 || r.status == 201 || r.status == 204) return onLoginAccepted(r);
  if (auth_ == RedfishAuth::kAuto &&
      (r.status == 401 || r.status == 403 || r.status == 404 || r.status == 405)) {
    logs::Infof("Redfish login to %s refused with HTTP %d: using Basic authentication", Address,
                r.status);
    {
      std::lock_guard<std::mutex> lock(mu_);
      basic_chosen_ = true;
    }
    return settleLogin(Error(), "");
  }
  if (r.status == 401 || r.status == 403) {
    net::HttpResponse refused;
    refused.status = r.status;
    refused.body = r.body;
    refused.sent_as = Username;
    const Error why = StatusError(refused);
    return settleLogin(Error::Of(why.kind(), Sprintf("Redfish login to %s: %v", Address, why)), "");
  }
  if (r.status == 503) {
    metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kBusyAnswer);
    setBusy(r, clock_->Now());
  }
  settleLogin(Error::Of(ErrorKind::kHttpStatus,
                        Sprintf("Redfish login to %s got error: HTTP %d", Address, r.status)),
              "");
}

void RedfishClient::onLoginAccepted(const net::HttpResponse& answer) {
  LoginAnswer got = ReadLoginAnswer(answer, Address);
  if (!got.token.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      token_ = got.token;
      session_url_ = got.url;
    }
    return settleLogin(Error(), got.token);
  }
  // A session left open would hold one of the BMC's few slots until it expires: it is
  // ended on the BMC's own address, with its token where it is usable, else the password.
  // Kept for the requests refused meanwhile, without the address they name again.
  std::string why = got.unusable.message();
  if (const std::string named = "Redfish login to " + Address; why.starts_with(named)) {
    why.erase(0, why.find_first_not_of(": ", named.size()));
  }
  NoteUnusableLogin(Address, *clock_, std::move(why));
  if (!got.end_url.empty()) {
    auto proof =
        got.end_token.empty()
            ? std::pair<std::string, std::string>("Authorization", generateHttpBasicHeader())
            : std::pair<std::string, std::string>("X-Auth-Token", got.end_token);
    SendLogout(got.end_url, std::move(proof), getHost(), std::chrono::seconds(5), nullptr);
  }
  if (auth_ == RedfishAuth::kAuto) {
    logs::Errorf("%v: using Basic authentication", got.unusable);
    {
      std::lock_guard<std::mutex> lock(mu_);
      basic_chosen_ = true;
    }
    return settleLogin(Error(), "");
  }
  settleLogin(got.unusable, "");
}

void RedfishClient::settleLogin(const Error& err, const std::string& token) {
  std::vector<std::function<void(const Error&, const std::string&)>> waiters;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters.swap(login_waiters_);
    logging_in_ = false;
    sent = std::exchange(login_sent_, false);
  }
  if (err) {
    logs::Errorf("%v", err);
    // Before the waiters: the last of them may let go of the client.
    if (sent) metrics::Default().CountBmcEvent(Address, metrics::BmcEvent::kLoginFailed);
  }
  for (auto& w : waiters) w(err, token);
}

}  // namespace vardel::bmc
