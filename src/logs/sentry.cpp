/*
 * Parses a DSN into the parts of a store address and an authentication header, and posts events to
 * that address as JSON. SentryClient::New starts one detached thread that runs Impl::Loop;
 * CaptureMessage builds the event on the caller's thread and queues it, and Loop takes events from
 * the front and posts them one at a time. Client and thread share Impl, so the queue outlives the
 * client object. The mutex guards only the queue: the DSN is set before the thread starts and not
 * written afterwards.
 */
#include "logs/sentry.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"

namespace vardel::logs {

namespace {

// Counts waiting events only. The one Loop has already taken out is no longer in the queue.
constexpr size_t kQueueLimit = 30;
// There is one sender per client, so a slow request holds back the events queued behind it.
constexpr auto kSendTimeout = std::chrono::seconds(30);

std::string NewEventId() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof(raw); ++i) raw[i] = static_cast<unsigned char>(t >> (i % 8));
  }
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

Error DsnError(const std::string& why) { return Error("[Sentry] DsnParseError: " + why); }

}  // namespace

std::string SentryDsn::StoreURL() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/store/";
}

std::string SentryDsn::AuthHeader() const {
  std::string h =
      "Sentry sentry_version=7, sentry_client=vardel-agent/1.0, sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

Result<SentryDsn> ParseSentryDsn(const std::string& dsn) {
  SentryDsn d;
  auto sep = dsn.find("://");
  if (sep == std::string::npos) return {{}, DsnError("invalid scheme")};
  d.scheme = dsn.substr(0, sep);
  if (d.scheme != "http" && d.scheme != "https") return {{}, DsnError("invalid scheme")};
  std::string rest = dsn.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string::npos) return {{}, DsnError("empty username")};
  std::string user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  // Without a colon this takes the whole user part. "key:" gives an empty secret, which AuthHeader
  // leaves out just as if there were none.
  d.public_key = user.substr(0, colon);
  if (colon != std::string::npos) d.secret_key = user.substr(colon + 1);
  if (d.public_key.empty()) return {{}, DsnError("empty username")};
  auto slash = rest.find('/');
  d.host = rest.substr(0, slash);
  if (d.host.empty()) return {{}, DsnError("empty host")};
  // The host runs up to the first slash, so a query or fragment placed before it, as in
  // "host?x/1", ends up here and is refused.
  for (char c : d.host) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == '?' || c == '#') {
      return {{}, DsnError("invalid host")};
    }
  }
  // A host with "]" is a bracketed IPv6 address, whose own colons would be mistaken for the
  // port's; its port is not checked.
  if (auto port_colon = d.host.rfind(':');
      port_colon != std::string::npos && d.host.find(']') == std::string::npos) {
    std::string port = d.host.substr(port_colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return {{}, DsnError("invalid port")};
    }
  }
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The last segment is the project id and what precedes it the prefix: "/x/42/" has lost its
  // final slash by now and splits into "/x" and "42". Both a missing path and a lone "/" fail
  // here.
  auto last = path.rfind('/');
  if (last == std::string::npos || last + 1 >= path.size())
    return {{}, DsnError("empty project id")};
  d.project_id = path.substr(last + 1);
  d.path = path.substr(0, last);
  return {d, Error()};
}

struct SentryClient::Impl {
  SentryDsn dsn;
  net::HttpClient http{[] {
    net::HttpClientOptions o;
    o.timeout = kSendTimeout;
    return o;
  }()};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;

  void Loop() {
    for (;;) {
      std::string body;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers spurious wake-ups and events queued before the wait began.
        cv.wait(lock, [&] { return !queue.empty(); });
        // Only the removal happens under the lock, so CaptureMessage does not wait for a request
        // in progress.
        body = std::move(queue.front());
        queue.pop_front();
      }
      net::HttpRequest req;
      req.method = "POST";
      req.url = dsn.StoreURL();
      req.headers = {{"User-Agent", "vardel-client"},
                     {"Content-Type", "application/json"},
                     {"X-Sentry-Auth", dsn.AuthHeader()}};
      req.body = std::move(body);
      req.has_body = true;
      (void)http.Do(req);
    }
  }
};

SentryClient::SentryClient(SentryDsn dsn) : impl_(std::make_shared<Impl>()) {
  impl_->dsn = std::move(dsn);
}

SentryClient::~SentryClient() = default;

Result<std::shared_ptr<SentryClient>> SentryClient::New(const std::string& dsn) {
  auto [parsed, err] = ParseSentryDsn(dsn);
  if (err) return {nullptr, err};
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<SentryClient> client(new SentryClient(parsed));
  // The delivery thread shares the queue; it lives as long as the process, and nothing
  // waits for events still in delivery when the process ends.
  std::thread([impl = client->impl_] { impl->Loop(); }).detach();
  return {client, Error()};
}

std::string SentryClient::EventJson(const std::string& event_id, const std::string& level,
                                    const std::string& message) {
  OrderedJson ev;
  ev["event_id"] = event_id;
  ev["timestamp"] = Rfc3339Local(SystemNow());
  ev["level"] = level;
  ev["message"] = message;
  ev["platform"] = "native";
  ev["logger"] = "vardel-agent";
  ev["tags"] = OrderedJson::object();
  ev["extra"] = OrderedJson::object();
  ev["contexts"] = OrderedJson::object();
  ev["modules"] = OrderedJson::object();
  ev["sdk"] = {{"name", "vardel-agent.sentry"}, {"version", "1.0"}};
  return JsonMarshal(ev);
}

std::string SentryClient::CaptureMessage(const std::string& level, const std::string& message) {
  std::string id = NewEventId();
  std::string body = EventJson(id, level, message);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // With 30 events waiting the new one is dropped and the older ones stay. The id is returned
    // all the same, so it does not show that the event was queued.
    if (impl_->queue.size() >= kQueueLimit) return id;
    impl_->queue.push_back(std::move(body));
  }
  impl_->cv.notify_one();
  return id;
}

}  // namespace vardel::logs
