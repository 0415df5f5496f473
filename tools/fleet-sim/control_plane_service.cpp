/*
 * Answers the agent's API calls the way a control plane would and lets a test steer those answers.
 * A request under /api/agent passes the signature guard, then the outage check, then is recorded,
 * and then gets either a scripted failure or the normal answer; this order decides what the
 * records contain. The /sim routes, open to loopback peers, read and change the same state: the
 * records, the server list override, the scripted failures, the outage mode and the held
 * connections. That state is guarded by mu_, and connections are let go outside the lock.
 */
#include "control_plane_service.h"

#include <cstdio>
#include <utility>

#include "client/sign.h"
#include "net/http_hijack.h"

namespace vardel::fleetsim {

namespace {

// The first key that holds a string wins, even an empty one; a value of another type is passed
// over as if the key were missing.
std::string StrOf(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

bool FromLoopback(const net::ServerRequest& req) {
  const std::string& a = req.remote_addr;
  return a.rfind("127.", 0) == 0 || a.rfind("[::1]", 0) == 0 || a == "@";
}

void Message(net::ServerResponse& res, int status, const std::string& message) {
  OrderedJson body = OrderedJson::object();
  body["Message"] = message;
  res.SetJson(status, JsonMarshal(body));
}

}  // namespace

// Anything but an array, such as null when no BMCs were shared, gives an empty list, and entries
// that are not objects are skipped.
Json ServersFromBmcs(const Json& bmcs) {
  Json out = Json::array();
  if (!bmcs.is_array()) return out;
  int index = 0;
  for (const Json& bmc : bmcs) {
    if (!bmc.is_object()) continue;
    std::string name = StrOf(bmc, {"name", "physical_server_name"});
    if (name.empty()) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "server-%02d", index);
      name = buf;
    }
    // Advances for named records too, so a made-up name follows the position among the objects:
    // [{"name":"a"}, 5, {}] gives "a" and "server-01".
    ++index;
    Json record = Json::object();
    record["physical_server_name"] = name;
    record["bmc_address"] = StrOf(bmc, {"address", "url", "bmc_address"});
    std::string user = StrOf(bmc, {"username", "bmc_username"});
    record["bmc_username"] = user.empty() ? "admin" : user;
    record["bmc_password"] = StrOf(bmc, {"password", "bmc_password"});
    std::string manufacturer = StrOf(bmc, {"manufacturer"});
    // The key is left out altogether when unknown, unlike address and password, which are sent as
    // empty strings.
    if (!manufacturer.empty()) record["manufacturer"] = manufacturer;
    out.push_back(std::move(record));
  }
  return out;
}

// An empty clock is replaced here because checkSignature and record call clock_ without testing
// it. An empty default_servers is allowed; servers() tests for it.
ControlPlane::ControlPlane(std::string access_key, std::string secret_key,
                           std::function<Json()> default_servers, ClockFn clock)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      default_servers_(std::move(default_servers)),
      clock_(clock ? std::move(clock) : ClockFn(SystemNow)) {}

// Each handler captures cp by value, so the routes keep the ControlPlane alive. It must be owned
// by a shared_ptr anyway, since takenByOutage relies on weak_from_this().
void ControlPlane::RegisterRoutes(net::Router& router, const std::shared_ptr<ControlPlane>& cp) {
  net::RouteGroup agent =
      router.Group("/api/agent", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
        return cp->checkSignature(q, r);
      });
  agent.Handle(
      "POST", "/physical_servers",
      [cp](const net::ServerRequest& q, net::ServerResponse& r) { cp->handleServers(q, r); });
  const std::pair<const char*, const char*> reports[] = {
      {"/health", "health"},
      {"/power", "power"},
      {"/server_infos", "server_infos"},
      {"/netinstall/update_status", "netinstall"},
      {"/netdiscard/update_status", "netdiscard"},
      {"/netcreateimage/update_status", "netcreateimage"},
  };
  for (const auto& [path, kind] : reports) {
    std::string k = kind;
    agent.Handle("POST", path, [cp, k](const net::ServerRequest& q, net::ServerResponse& r) {
      cp->handleReport(k, q, r);
    });
  }

  net::RouteGroup sim =
      router.Group("/sim", [](const net::ServerRequest& q, net::ServerResponse& r) {
        if (FromLoopback(q)) return true;
        Message(r, 403, "loopback only");
        return false;
      });
  sim.Handle("GET", "/received", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
    cp->handleSimReceived(q, r);
  });
  sim.Handle("GET", "/servers", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
    cp->handleSimServers(q, r);
  });
  sim.Handle("POST", "/servers", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
    cp->handleSimServers(q, r);
  });
  sim.Handle("POST", "/fail", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
    cp->handleSimFail(q, r);
  });
  sim.Handle("POST", "/outage", [cp](const net::ServerRequest& q, net::ServerResponse& r) {
    cp->handleSimOutage(q, r);
  });
}

// Missing headers give 400, a signature that does not match gives 403. The expected values are
// computed before mu_ is taken, which guards just the counter. A refused request is counted but
// leaves no entry in received_.
bool ControlPlane::checkSignature(const net::ServerRequest& req, net::ServerResponse& res) {
  const std::string auth = req.Header("Authorization");
  const std::string date = req.Header("Date");
  bool ok = false;
  if (auth.empty() || date.empty()) {
    Message(res, 400, "Invalid request");
  } else if (!client::AuthorizationMatches(
                 auth, client::generateAuthorizations(req.method, req.path, date, access_key_,
                                                      secret_key_, clock_()))) {
    Message(res, 403, "Invalid authorization");
  } else {
    ok = true;
  }
  if (!ok) {
    std::lock_guard<std::mutex> guard(mu_);
    ++rejected_;
  }
  return ok;
}

void ControlPlane::record(const std::string& kind, const net::ServerRequest& req) {
  OrderedJson entry = OrderedJson::object();
  // Parsed before locking, so a large body does not hold up other requests. The sequence number is
  // taken under the lock, which keeps received_ in ascending seq order.
  auto [body, err] = JsonParse(req.body);
  std::lock_guard<std::mutex> guard(mu_);
  entry["seq"] = next_seq_++;
  entry["time"] = Rfc3339Local(clock_());
  entry["kind"] = kind;
  entry["path"] = req.path;
  if (req.body.empty()) {
    entry["body"] = nullptr;
  } else if (err) {
    entry["body"] = req.body;
  } else {
    // The two JSON types are bridged through text. With "replace", dump writes a substitute
    // character for invalid UTF-8 instead of throwing.
    entry["body"] = OrderedJson::parse(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                       nullptr, false);
  }
  received_.push_back(std::move(entry));
  while (received_.size() > kMaxEntries) received_.pop_front();
}

// Uses up one failure per call: with a count of 3, three requests get the status and the third
// erases the entry. A count of 0 or less still yields one failure, because the entry is tested
// after the decrement.
std::optional<int> ControlPlane::takeFailure(const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = failures_.find(path);
  if (it == failures_.end()) return std::nullopt;
  int status = it->second.first;
  if (--it->second.second <= 0) failures_.erase(it);
  return status;
}

// The callback runs outside mu_, so a slow one blocks nobody and one that calls back into this
// object cannot deadlock.
Json ControlPlane::servers() const {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (servers_override_) return *servers_override_;
  }
  return default_servers_ ? default_servers_() : Json::array();
}

// Handlers call this first, so a request taken by an outage is neither recorded nor uses up a
// scripted failure.
bool ControlPlane::takenByOutage(net::ServerResponse& res) {
  std::lock_guard<std::mutex> guard(mu_);
  if (outage_ == "none") return false;
  if (outage_ == "drop") {
    res.takeover = [](const std::shared_ptr<net::HijackedConnection>& conn) { conn->status = 0; };
    return true;
  }
  // A weak pointer keeps a takeover that has not run yet from prolonging the ControlPlane's life;
  // if it is gone, the connection is simply let go.
  std::weak_ptr<ControlPlane> weak = weak_from_this();
  res.takeover = [weak](std::shared_ptr<net::HijackedConnection> conn) {
    conn->status = 0;
    auto cp = weak.lock();
    if (!cp) return;
    // Declared before the guard: locals are destroyed in reverse order, so mu_ is already unlocked
    // when an evicted connection is released.
    std::shared_ptr<net::HijackedConnection> closed;  // let go outside the lock
    std::lock_guard<std::mutex> guard(cp->mu_);
    // The takeover runs after takenByOutage has released mu_, so the mode may have changed and
    // held_ been emptied. Without this second check the connection would stay held with no outage
    // on.
    if (cp->outage_ != "hang") return;  // lifted meanwhile: closed at once
    cp->held_.push_back(std::move(conn));
    if (cp->held_.size() > kMaxHeld) {
      closed = std::move(cp->held_.front());
      cp->held_.pop_front();
    }
  };
  return true;
}

void ControlPlane::handleServers(const net::ServerRequest& req, net::ServerResponse& res) {
  if (takenByOutage(res)) return;
  // Recorded before the failure check, so a request answered with a scripted status still shows up
  // in /sim/received.
  record("physical_servers", req);
  if (auto status = takeFailure(req.path)) {
    res.SetText(*status, "simulated failure");
    return;
  }
  res.SetJson(200, JsonMarshal(servers()));
}

void ControlPlane::handleReport(const std::string& kind, const net::ServerRequest& req,
                                net::ServerResponse& res) {
  if (takenByOutage(res)) return;
  record(kind, req);
  if (auto status = takeFailure(req.path)) {
    res.SetText(*status, "simulated failure");
    return;
  }
  res.SetText(200, "ok");
}

// An empty kind matches every entry. The bound is exclusive: since=10 starts at seq 11, and 0
// returns all kept entries because numbering starts at 1. The rejected count is a total that
// neither filter affects.
OrderedJson ControlPlane::Received(const std::string& kind, int64_t since) const {
  OrderedJson list = OrderedJson::array();
  std::lock_guard<std::mutex> guard(mu_);
  for (const OrderedJson& entry : received_) {
    if (!kind.empty() && entry["kind"] != kind) continue;
    if (entry["seq"].get<int64_t>() <= since) continue;
    list.push_back(entry);
  }
  OrderedJson out = OrderedJson::object();
  out["received"] = std::move(list);
  out["rejected"] = rejected_;
  return out;
}

void ControlPlane::handleSimReceived(const net::ServerRequest& req,
                                     net::ServerResponse& res) const {
  int64_t since = 0;
  std::string since_text = req.QueryValue("since");
  if (!since_text.empty()) {
    auto [value, err] = JsonParse(since_text);
    if (err || !value.is_number_integer()) {
      Message(res, 400, "since must be an integer");
      return;
    }
    since = value.get<int64_t>();
  }
  res.SetJson(200, JsonMarshal(Received(req.QueryValue("kind"), since), 4));
}

void ControlPlane::handleSimServers(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method == "POST") {
    auto [list, err] = JsonParse(req.body);
    // Null removes the override, while an empty array is an override of its own and makes the
    // agent see no servers.
    if (err || !(list.is_array() || list.is_null())) {
      Message(res, 400, "a JSON array of server records (or null) is expected");
      return;
    }
    std::lock_guard<std::mutex> guard(mu_);
    if (list.is_null()) {
      servers_override_.reset();
    } else {
      servers_override_ = list;
    }
  }
  // The guard ended with the POST block. It has to, because servers() locks mu_ itself and
  // std::mutex is not recursive.
  res.SetJson(200, JsonMarshal(servers(), 4));
}

void ControlPlane::handleSimFail(const net::ServerRequest& req, net::ServerResponse& res) {
  auto [body, err] = JsonParse(req.body);
  if (err || !body.is_object() || !body.contains("path") || !body["path"].is_string() ||
      !body.contains("status") || !body["status"].is_number_integer()) {
    Message(res, 400, R"(expected {"path":"/api/agent/...","status":503,"count":1})");
    return;
  }
  // A missing or non-integer count means one failure. A new script for the same path replaces what
  // was left of the old one.
  int64_t count = 1;
  if (body.contains("count") && body["count"].is_number_integer()) {
    count = body["count"].get<int64_t>();
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    failures_[body["path"].get<std::string>()] = {body["status"].get<int>(), count};
  }
  Message(res, 200, "ok");
}

void ControlPlane::handleSimOutage(const net::ServerRequest& req, net::ServerResponse& res) {
  auto [body, err] = JsonParse(req.body);
  const std::string mode =
      !err && body.is_object() && body.contains("mode") && body["mode"].is_string()
          ? body["mode"].get<std::string>()
          : "";
  if (mode != "hang" && mode != "drop" && mode != "none") {
    Message(res, 400, R"(expected {"mode":"hang"}, {"mode":"drop"} or {"mode":"none"})");
    return;
  }
  // Held connections are swapped out under the lock and closed after it. Setting "hang" again
  // leaves those already held in place.
  std::deque<std::shared_ptr<net::HijackedConnection>> released;
  {
    std::lock_guard<std::mutex> guard(mu_);
    outage_ = mode;
    if (mode != "hang") released.swap(held_);
  }
  released.clear();  // closed unanswered
  Message(res, 200, "ok");
}

}  // namespace vardel::fleetsim
