/*
 * Serves the simulator's own HTTP endpoints, which read and change the simulated BMCs directly
 * through their SimBmc objects. The POST handlers parse the body, let BmcIndex pick the BMC or
 * answer the refusal, make the change and answer with figures read afterwards. StateOf and
 * CountersJson turn one BMC into JSON, and CountersByQuirk groups the counters of the whole list.
 * The handlers share one constant list of entries, and a BMC's position in it is the index that
 * requests name and StateOf reports.
 */
#include "bmc_sim_routes.h"

#include <map>
#include <string>

#include "base/json.h"

namespace vardel::fleetsim {

namespace {

// Used for a single BMC and for the sums per quirk alike, so a counter added here also needs a
// line in CountersByQuirk, or its sums stay at zero.
OrderedJson CountersJson(const BmcCounters& c) {
  OrderedJson j;
  j["requests"] = c.requests;
  j["basic_requests"] = c.basic_requests;
  j["sessions_open"] = c.sessions_open;
  j["sessions_made"] = c.sessions_made;
  j["sessions_max_open"] = c.sessions_max_open;
  j["sessions_deleted"] = c.sessions_deleted;
  j["sessions_expired"] = c.sessions_expired;
  j["logins_refused"] = c.logins_refused;
  j["answered_401"] = c.answered_401;
  j["answered_503"] = c.answered_503;
  j["answered_500"] = c.answered_500;
  j["connections"] = c.connections;
  j["connections_open"] = c.connections_open;
  j["connections_max_open"] = c.connections_max_open;
  j["connections_refused"] = c.connections_refused;
  j["connections_dropped"] = c.connections_dropped;
  return j;
}

// `index` is only echoed, so the caller must pass the entry's real position. The entry's `bmc` is
// dereferenced unchecked and must not be null.
OrderedJson StateOf(int64_t index, const SimBmcEntry& e) {
  OrderedJson s;
  s["index"] = index;
  s["name"] = e.name;
  s["address"] = e.url;
  s["manufacturer"] = e.vendor;
  s["system_id"] = e.bmc->inventory().system_id;
  s["power_state"] = e.bmc->PowerState();
  s["boot_override_enabled"] = e.bmc->BootEnabled();
  s["boot_override_target"] = e.bmc->BootTarget();
  s["boot_override_mode"] = e.bmc->BootMode();
  s["settings_boot_enabled"] = e.bmc->PendingBootEnabled();
  s["settings_boot_target"] = e.bmc->PendingBootTarget();
  s["settings_boot_mode"] = e.bmc->PendingBootMode();
  s["resets"] = e.bmc->ResetLog();
  // Set to an array up front so that a BMC without resets shows [] rather than null.
  s["reset_log"] = OrderedJson::array();
  for (const ResetRecord& r : e.bmc->ResetRecords()) {
    s["reset_log"].push_back({{"type", r.type}, {"status", r.status}, {"why", r.why}});
  }
  s["boots"] = e.bmc->BootLog();
  s["network_boots"] = e.bmc->NetworkBoots();
  s["booted_from_network"] = e.bmc->NetworkBoots() > 0;
  // Tells only whether a password is set; the password itself stays out of the answer.
  s["vnc_password_set"] = !e.bmc->VncPassword().empty();
  s["console_port"] = e.console_port;
  s["etag"] = e.bmc->ETag();
  s["quirks"] = e.bmc->quirks().Names();
  s["reboot_phase"] = e.bmc->RebootPhase();
  s["counters"] = CountersJson(e.bmc->Counters());
  s["virtual_media"] = e.bmc->MediaState();
  s["health"] = e.bmc->health().State();
  return s;
}

// Sums per quirk ("polite" for BMCs without one), with the largest per-BMC figures where a
// sum says nothing (sessions open at once, connections open at once).
OrderedJson CountersByQuirk(const std::vector<SimBmcEntry>& bmcs) {
  // Both maps are filled under the same names, so the lookup in `count` further down finds an
  // entry for each name in `sums`.
  std::map<std::string, BmcCounters> sums;
  std::map<std::string, int64_t> count;
  for (const SimBmcEntry& e : bmcs) {
    std::vector<std::string> names = e.bmc->quirks().Names();
    if (names.empty()) names.emplace_back("polite");
    // One copy of the counters serves all of this BMC's quirks, so each group gets the same
    // figures. A BMC with two quirks and 10 requests adds 10 to both groups, which means the
    // groups together can exceed the fleet's total.
    const BmcCounters c = e.bmc->Counters();
    for (const std::string& name : names) {
      BmcCounters& t = sums[name];
      ++count[name];
      t.requests += c.requests;
      t.basic_requests += c.basic_requests;
      t.sessions_open += c.sessions_open;
      t.sessions_made += c.sessions_made;
      // Peaks of 3 and 5 on two BMCs give 5 here; 8 would claim a number of sessions that no
      // single BMC ever had open.
      t.sessions_max_open = std::max(t.sessions_max_open, c.sessions_max_open);
      t.sessions_deleted += c.sessions_deleted;
      t.sessions_expired += c.sessions_expired;
      t.logins_refused += c.logins_refused;
      t.answered_401 += c.answered_401;
      t.answered_503 += c.answered_503;
      t.answered_500 += c.answered_500;
      t.connections += c.connections;
      t.connections_open += c.connections_open;
      t.connections_max_open = std::max(t.connections_max_open, c.connections_max_open);
      t.connections_refused += c.connections_refused;
      t.connections_dropped += c.connections_dropped;
    }
  }
  OrderedJson out = OrderedJson::object();
  // The map is sorted, so the groups come out in order of name, with "polite" among the quirks.
  for (const auto& [name, c] : sums) {
    OrderedJson j = CountersJson(c);
    j["bmcs"] = count[name];
    out[name] = std::move(j);
  }
  return out;
}

constexpr const char* kWantPower =
    R"({"Message":"want {\"index\": N, \"power\": \"On\"|\"Off\"}"})";
constexpr const char* kWantIndex = R"({"Message":"want {\"index\": N}"})";

// The BMC a control request names by "index", or -1 once the refusal is answered (400 with
// `bad_request`, which says what the route takes, or 404).
int64_t BmcIndex(const Json& body, const std::vector<SimBmcEntry>& bmcs, net::ServerResponse& res,
                 const char* bad_request) {
  // The presence test must come first, because the const body cannot be indexed by a key it lacks.
  // A string such as "3" or a fraction such as 1.5 is refused as well.
  if (!body.contains("index") || !body["index"].is_number_integer()) {
    res.SetJson(400, bad_request);
    return -1;
  }
  const int64_t index = body["index"].get<int64_t>();
  // With 4 BMCs, 0 to 3 pass, while 4 and -1 get the 404. The sign is tested before the index is
  // used as a position in the vector.
  if (index < 0 || index >= static_cast<int64_t>(bmcs.size())) {
    res.SetJson(404, R"({"Message":"no such BMC"})");
    return -1;
  }
  return index;
}

}  // namespace

// Each handler captures the shared pointer by value, so the list lives as long as the routes do.
// The vector is const, which keeps the indexes stable, but the BMCs behind its pointers can still
// be changed.
void RegisterControlRoutes(net::Router& router,
                           const std::shared_ptr<const std::vector<SimBmcEntry>>& bmcs) {
  router.Handle("GET", "/sim/bmcs", [bmcs](const net::ServerRequest&, net::ServerResponse& res) {
    OrderedJson out = OrderedJson::array();
    for (size_t i = 0; i < bmcs->size(); ++i) {
      out.push_back(StateOf(static_cast<int64_t>(i), (*bmcs)[i]));
    }
    res.SetJson(200, JsonMarshal(out, 4));
  });
  router.Handle(
      "POST", "/sim/bmcs/power", [bmcs](const net::ServerRequest& req, net::ServerResponse& res) {
        auto [body, err] = JsonParse(req.body);
        // The order matters: the body is looked into only once it has parsed and is an object. A
        // missing "power" is refused before the index is looked at, so it gets 400 even when the
        // index is unknown too.
        if (err || !body.is_object() || !body.contains("power") || !body["power"].is_string()) {
          res.SetJson(400, kWantPower);
          return;
        }
        const int64_t index = BmcIndex(body, *bmcs, res, kWantPower);
        if (index < 0) return;
        (*bmcs)[index].bmc->SetPowerState(body["power"].get<std::string>());
        // The state is read after the change, so the caller sees its effect without a second
        // request.
        res.SetJson(200, JsonMarshal(StateOf(index, (*bmcs)[index]), 4));
      });
  router.Handle("POST", "/sim/bmcs/reboot",
                [bmcs](const net::ServerRequest& req, net::ServerResponse& res) {
                  auto [body, err] = JsonParse(req.body);
                  if (err || !body.is_object()) {
                    res.SetJson(400, kWantIndex);
                    return;
                  }
                  const int64_t index = BmcIndex(body, *bmcs, res, kWantIndex);
                  if (index < 0) return;
                  // Reboot is reached only on BMCs that have the reboot quirk; for the others the
                  // index is valid but the request does not fit the BMC, hence 409 rather than
                  // 404.
                  if (!(*bmcs)[index].bmc->quirks().reboot) {
                    res.SetJson(409, R"({"Message":"this BMC has no reboot quirk"})");
                    return;
                  }
                  (*bmcs)[index].bmc->Reboot();
                  res.SetJson(200, JsonMarshal(StateOf(index, (*bmcs)[index]), 4));
                });
  router.Handle(
      "POST", "/sim/bmcs/log", [bmcs](const net::ServerRequest& req, net::ServerResponse& res) {
        constexpr const char* kWantLog =
            R"({"Message":"want {\"index\": N, \"write\": N, \"severity\": \"OK\"|\"Warning\"|\"Critical\", \"clear\": true}"})";
        auto [body, err] = JsonParse(req.body);
        if (err || !body.is_object()) {
          res.SetJson(400, kWantLog);
          return;
        }
        const int64_t index = BmcIndex(body, *bmcs, res, kWantLog);
        if (index < 0) return;
        SimLogs& logs = (*bmcs)[index].bmc->logs();
        // Clearing comes before writing, so a request with both keeps the events it writes.
        if (body.value("clear", false)) logs.Clear();
        const int64_t count = body.value("write", int64_t{0});
        // 0 and 100000 are both accepted. Zero is also what a body without "write" gives, so a
        // request that only clears passes this test.
        if (count < 0 || count > 100000) {
          res.SetJson(400, kWantLog);
          return;
        }
        logs.Write(count, body.value("severity", std::string("OK")),
                   body.value("message", std::string("A simulated event.")));
        res.SetJson(200, JsonMarshal(OrderedJson{{"index", index}, {"entries", logs.Size()}}, 4));
      });
  router.Handle("POST", "/sim/bmcs/health",
                [bmcs](const net::ServerRequest& req, net::ServerResponse& res) {
                  auto [body, err] = JsonParse(req.body);
                  if (err || !body.is_object()) {
                    res.SetJson(400, kWantIndex);
                    return;
                  }
                  const int64_t index = BmcIndex(body, *bmcs, res, kWantIndex);
                  if (index < 0) return;
                  // The whole body goes to Apply, "index" included. Its error text is put through
                  // JsonMarshal rather than pasted into a literal, so quotes in it cannot break
                  // the JSON.
                  if (Error e = (*bmcs)[index].bmc->health().Apply(body)) {
                    res.SetJson(400, JsonMarshal(OrderedJson{{"Message", e.message()}}));
                    return;
                  }
                  res.SetJson(200, JsonMarshal(StateOf(index, (*bmcs)[index]), 4));
                });
  router.Handle("GET", "/sim/counters",
                [bmcs](const net::ServerRequest& req, net::ServerResponse& res) {
                  OrderedJson out;
                  out["by_quirk"] = CountersByQuirk(*bmcs);
                  // Only the exact value 1 adds the list per BMC. Its entries carry no index of
                  // their own; they stand in list order, so the position is the index.
                  if (req.QueryValue("each") == "1") {
                    out["bmcs"] = OrderedJson::array();
                    for (const SimBmcEntry& e : *bmcs)
                      out["bmcs"].push_back(CountersJson(e.bmc->Counters()));
                  }
                  res.SetJson(200, JsonMarshal(out, 4));
                });
}

}  // namespace vardel::fleetsim
