// The "bmc" module: simulated Redfish BMCs, each on its own loopback HTTPS port with the
// simulator's certificate, all served from a few shared I/O threads.
//
// Options:
//   --bmcs=N                  how many BMCs (default 3)
//   --bmc-user=U              user name every BMC accepts (default "admin")
//   --bmc-password=P          password every BMC accepts (default "fleet-sim-bmc")
//   --bmc-vendors=a,b         vendor profiles, assigned round-robin (default "default"):
//                               default  system "1", maker "Contoso"
//                               dell     system "System.Embedded.1", "Dell Inc.", the
//                                        service tag in "SKU"
//                               nettrix  system "Self", maker "Nettrix"
//                             the profile word is the manufacturer the agent is given
//   --bmc-system-id=ID        the system identifier of every BMC, whatever the profile
//   --bmc-processors=N --bmc-cores=N --bmc-threads=N    per BMC (default 2, 16, 32)
//   --bmc-dimms=N --bmc-dimm-mib=N                        per BMC (default 8, 16384)
//   --bmc-latency=D           delay before every answer ("50ms"; default none)
//   --bmc-io-threads=N        I/O threads shared by all BMCs (default 2)
//   --bmc-legacy-tls          serve only TLS 1.2 with AES128-SHA, like an old BMC
//   --bmc-consoles=N          the first N BMCs get a VNC console (default every BMC): an RFB
//                             server on its own loopback port showing a test pattern with
//                             the BMC's name; it asks for the BMC's VNC password once one
//                             was set through Redfish (VncService), and its port is the
//                             VncService "Port"
//   Faults, each "all" or a list of BMC indexes (from 0):
//   --bmc-hang=LIST           read requests and never answer
//   --bmc-stall=LIST          send an answer's header and part of its body, then nothing
//   --bmc-huge=LIST           lead every JSON answer with 10 MiB of white space
//   --bmc-500=LIST            answer every authenticated request with 500
//   --bmc-if-match=LIST       boot override PATCH needs If-Match (428 without, 412 stale)
//   --bmc-upper-case=LIST     refuse "Pxe"/"Hdd"/"Cd", take "PXE"/"HDD"/"CD"
//   Quirks of real controllers, each "--bmc-<quirk>=LIST" (--bmc-quirks=help lists them):
//   --bmc-sessions --bmc-no-basic --bmc-drop-keepalive --bmc-idle-reset --bmc-busy
//   --bmc-slow --bmc-conn-cap --bmc-reboot --bmc-transition --bmc-boot-reverts
//   --bmc-boot-reverts-all --bmc-boot-no-mode --bmc-settings-object --bmc-weak-etag
//   --bmc-reset-types
//   and the virtual media's, "--bmc-media-<name>=LIST": system kvm dvd-only no-action
//   odd-target minimal-body inserted-needed protocol credentials slow-eject not-kept
//   unreachable one-at-once stuck many-slots huge-error (--bmc-quirks=help says what each does)
//   with their settings --bmc-session-idle=D --bmc-max-sessions=N --bmc-drop-every=K
//   --bmc-busy-every=K --bmc-busy-html-every=K --bmc-idle-reset-after=D --bmc-reboot-down=D
//   --bmc-reboot-busy=D
//   --bmc-transition-for=D
//   LIST items are indexes or ranges "A-B" (both ends included), or "all".
//
// Publishes "bmc-<i>" (the BMC's base URL) for each BMC, "console-<i>" ("vnc://127.0.0.1:PORT")
// for each console, and "bmc-control", and shares "bmcs": [{"name", "address", "username",
// "password", "manufacturer"}, plus "console_port" where there is a console], the list the
// control-plane module serves as managed servers.
//
// By hand, with the URL printed as ENDPOINT bmc-control:
//   curl $URL/sim/bmcs        state of every BMC: power, the boot override it holds (and
//                             the one waiting in its settings object), every reset asked
//                             for with its answer ("reset_log"), what each start booted
//                             from, and "network_boots" (starts with a Pxe override held);
//                             "virtual_media": each slot's image, whether inserted, the
//                             requests that changed it, "media_boots" (the image each start
//                             with the override Cd booted from) and the BMC's "events"
//   curl -d '{"index": 0, "power": "Off"}' $URL/sim/bmcs/power
//   curl -d '{"index": 0}' $URL/sim/bmcs/reboot                (BMCs with the reboot quirk)
//   curl -d '{"index": 0, "write": 5, "severity": "Critical"}' $URL/sim/bmcs/log
//                             new SEL entries (its ring of 256 wraps); "clear": true empties it
//   curl -d '{"index": 0, "celsius": 97}' $URL/sim/bmcs/health  (SimHealth::Apply)
//   Health (bmc_sim_health.h): index % 3 == 0 both thermal/power schemas, 1 the deprecated
//   one, 2 the current one; --bmc-health-quirks=LIST switches on its quirks.
//   curl $URL/sim/counters      every BMC's counters, and their sums per quirk
//   curl -k -u admin:fleet-sim-bmc https://127.0.0.1:PORT/redfish/v1/Systems

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "bmc_sim_core.h"
#include "bmc_sim_routes.h"
#include "bmc_sim_server.h"
#include "sim_module.h"
#include "vnc_console.h"

namespace vardel::fleetsim {
namespace {

// "all" or a list of indexes.
struct IndexSet {
  bool all = false;
  std::set<int64_t> indexes;
  bool Contains(int64_t i) const { return all || indexes.contains(i); }
};

Result<IndexSet> ParseIndexSet(const SimOptions& opts, const std::string& key) {
  IndexSet set;
  for (const auto& item : opts.List(key)) {
    if (item == "all" || item == "true") {
      set.all = true;
      continue;
    }
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    long long last = v;
    if (end != item.c_str() && *end == '-') {
      const char* second = end + 1;
      last = std::strtoll(second, &end, 10);
      if (end == second) last = -1;
    }
    if (end == item.c_str() || *end != '\0' || v < 0 || last < v || last - v > 1000000) {
      std::string why = "--" + key;
      why += ": not an index: ";
      why += item;
      return {{}, Error(why)};
    }
    for (long long i = v; i <= last; ++i) set.indexes.insert(i);
  }
  return {set, Error()};
}

// printf-style with one integer, for zero-padded names.
std::string Numbered(const char* format, int64_t index) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, static_cast<long long>(index));
  return buf;
}

BmcInventory Profile(const std::string& vendor, int64_t index) {
  BmcInventory inv;
  inv.serial = Numbered("SIMSN%05lld", index);
  inv.uuid = Numbered("5153494d-0000-4000-8000-%012lld", index);
  if (vendor == "dell") {
    inv.manufacturer = "Dell Inc.";
    inv.model = "PowerEdge R650";
    inv.system_id = "System.Embedded.1";
    inv.sku = Numbered("ST%05lld", index);  // the service tag Dell keeps in SKU
    inv.serial = Numbered("CNSIM%05lld", index);
  } else if (vendor == "nettrix") {
    inv.manufacturer = "Nettrix";
    inv.model = "R620 G40";
    inv.system_id = "Self";
  }
  return inv;
}

// The quirks as options: "--bmc-<name>=LIST" and the settings they share.
Result<std::vector<std::pair<std::string, IndexSet>>> ParseQuirkSets(const SimOptions& opts) {
  std::vector<std::pair<std::string, IndexSet>> out;
  for (const char* name : {"sessions", "no-basic", "drop-keepalive", "idle-reset", "busy", "slow",
                           "conn-cap", "reboot", "transition", "boot-reverts", "boot-reverts-all",
                           "boot-no-mode", "settings-object", "weak-etag", "reset-types"}) {
    auto [set, err] = ParseIndexSet(opts, std::string("bmc-") + name);
    if (err) return {{}, err};
    out.emplace_back(name, std::move(set));
  }
  // The service shapes go the same way: "--bmc-layout-<name>=LIST".
  for (const std::string& name : kLayoutNames) {
    auto [set, err] = ParseIndexSet(opts, "bmc-layout-" + name);
    if (err) return {{}, err};
    out.emplace_back("layout-" + name, std::move(set));
  }
  // And the virtual media's: "--bmc-media-<name>=LIST".
  for (const std::string& name : kMediaQuirkNames) {
    auto [set, err] = ParseIndexSet(opts, "bmc-media-" + name);
    if (err) return {{}, err};
    out.emplace_back("media-" + name, std::move(set));
  }
  return {std::move(out), Error()};
}

Result<BmcQuirks> QuirkSettings(const SimOptions& opts) {
  BmcQuirks q;
  auto [idle, e1] = opts.Duration("bmc-session-idle", q.session_idle);
  auto [max_sessions, e2] = opts.Int("bmc-max-sessions", q.max_sessions);
  auto [drop_every, e3] = opts.Int("bmc-drop-every", q.drop_every);
  auto [busy_every, e4] = opts.Int("bmc-busy-every", q.busy_every);
  auto [reset_after, e5] = opts.Duration("bmc-idle-reset-after", q.idle_reset_after);
  auto [down, e6] = opts.Duration("bmc-reboot-down", q.reboot_down);
  auto [starting, e7] = opts.Duration("bmc-reboot-busy", q.reboot_busy);
  auto [transition, e8] = opts.Duration("bmc-transition-for", q.transition_for);
  auto [html_every, e9] = opts.Int("bmc-busy-html-every", q.busy_html_every);
  for (const Error* e : {&e1, &e2, &e3, &e4, &e5, &e6, &e7, &e8, &e9}) {
    if (*e) return {{}, *e};
  }
  if (max_sessions < 0 || max_sessions > 1000 || drop_every < 1 || busy_every < 1 ||
      drop_every > 1000000 || busy_every > 1000000 || html_every < 0 || html_every > 1000000) {
    return {{},
            Error("--bmc-max-sessions (0..1000), --bmc-drop-every or --bmc-busy-every (1..) "
                  "out of range")};
  }
  q.session_idle = idle;
  q.max_sessions = static_cast<int>(max_sessions);
  q.drop_every = static_cast<int>(drop_every);
  q.busy_every = static_cast<int>(busy_every);
  q.busy_html_every = static_cast<int>(html_every);
  q.idle_reset_after = reset_after;
  q.reboot_down = down;
  q.reboot_busy = starting;
  q.transition_for = transition;
  return {q, Error()};
}

Error StartBmcs(SimContext& ctx) {
  const SimOptions& opts = ctx.options();
  auto [count, e1] = opts.Int("bmcs", 3);
  auto [processors, e2] = opts.Int("bmc-processors", 2);
  auto [cores, e3] = opts.Int("bmc-cores", 16);
  auto [threads, e4] = opts.Int("bmc-threads", 32);
  auto [dimms, e5] = opts.Int("bmc-dimms", 8);
  auto [dimm_mib, e6] = opts.Int("bmc-dimm-mib", 16384);
  auto [io_threads, e7] = opts.Int("bmc-io-threads", 2);
  auto [latency, e8] = opts.Duration("bmc-latency", std::chrono::milliseconds(0));
  auto [legacy_tls, e9] = opts.Bool("bmc-legacy-tls", false);
  auto [hang, e10] = ParseIndexSet(opts, "bmc-hang");
  auto [errors, e11] = ParseIndexSet(opts, "bmc-500");
  auto [if_match, e12] = ParseIndexSet(opts, "bmc-if-match");
  auto [upper, e13] = ParseIndexSet(opts, "bmc-upper-case");
  auto [stall, e14] = ParseIndexSet(opts, "bmc-stall");
  auto [huge, e15] = ParseIndexSet(opts, "bmc-huge");
  auto [consoles, e16] = opts.Int("bmc-consoles", -1);
  auto [health_quirks, e19] = ParseIndexSet(opts, "bmc-health-quirks");
  if (e19) return e19;
  for (const Error* e :
       {&e1, &e2, &e3, &e4, &e5, &e6, &e7, &e8, &e9, &e10, &e11, &e12, &e13, &e14, &e15, &e16}) {
    if (*e) return *e;
  }
  if (opts.Str("bmc-quirks") == "help") {
    std::printf("Quirks, each given as --bmc-<quirk>=LIST (indexes, ranges A-B, or all):\n%s",
                kQuirkHelp);
    std::printf("\nService shapes, each given as --bmc-layout-<name>=LIST:\n%s", kLayoutHelp);
    std::printf("\nVirtual media, each given as --bmc-<name>=LIST:\n%s", kMediaQuirkHelp);
    std::fflush(stdout);
    std::exit(0);
  }
  auto [quirk_sets, e17] = ParseQuirkSets(opts);
  if (e17) return e17;
  auto [quirk_settings, e18] = QuirkSettings(opts);
  if (e18) return e18;
  if (count < 0 || count > 20000) return Error("--bmcs must be between 0 and 20000");
  if (processors < 0 || dimms < 0 || processors > 64 || dimms > 1024) {
    return Error("--bmc-processors (0..64) or --bmc-dimms (0..1024) out of range");
  }
  const std::string user = opts.Str("bmc-user", "admin");
  const std::string password = opts.Str("bmc-password", "fleet-sim-bmc");
  std::vector<std::string> vendors = opts.List("bmc-vendors");
  if (vendors.empty()) vendors = {"default"};
  for (const auto& v : vendors) {
    if (v != "default" && v != "dell" && v != "nettrix") {
      return Error("--bmc-vendors: unknown profile " + v + " (default, dell, nettrix)");
    }
  }
  const std::string system_id = opts.Str("bmc-system-id");

  BmcServerOptions server_options;
  server_options.cert_file = ctx.certs().server_cert;
  server_options.key_file = ctx.certs().server_key;
  server_options.io_threads = static_cast<int>(io_threads);
  server_options.legacy_tls = legacy_tls;
  auto [farm_ptr, farm_err] = BmcServerFarm::Create(server_options);
  if (farm_err) return farm_err;
  std::shared_ptr<BmcServerFarm> farm = std::move(farm_ptr);
  ctx.OnStop([farm] { farm->Stop(); });

  if (consoles < 0 || consoles > count) consoles = count;
  std::shared_ptr<ConsoleServer> console_server;
  if (consoles > 0) {
    auto [server, console_err] = ConsoleServer::Create();
    if (console_err) return console_err;
    console_server = std::move(server);
    ctx.OnStop([console_server] { console_server->Stop(); });
  }

  auto entries = std::make_shared<std::vector<SimBmcEntry>>();
  Json shared = Json::array();
  for (int64_t i = 0; i < count; ++i) {
    const std::string vendor = vendors[static_cast<size_t>(i) % vendors.size()];
    BmcInventory inv = Profile(vendor, i);
    if (!system_id.empty()) inv.system_id = system_id;
    inv.processors = static_cast<int>(processors);
    inv.cores = cores;
    inv.threads = threads;
    inv.dimms = static_cast<int>(dimms);
    inv.dimm_mib = dimm_mib;
    constexpr HealthSchema kSchemas[] = {HealthSchema::kBoth, HealthSchema::kDeprecated,
                                         HealthSchema::kCurrent};
    inv.health.schema = kSchemas[i % 3];
    if (health_quirks.Contains(i)) {
      inv.health.duplicate_ids = inv.health.null_readings = inv.health.odd_health =
          inv.health.offline_critical = true;
    }
    BmcFaults faults;
    faults.hang = hang.Contains(i);
    faults.stall = stall.Contains(i);
    faults.huge = huge.Contains(i);
    faults.errors_500 = errors.Contains(i);
    faults.require_if_match = if_match.Contains(i);
    faults.upper_case_targets = upper.Contains(i);
    faults.latency = latency;
    BmcQuirks quirks = quirk_settings;
    for (const auto& [name, set] : quirk_sets) {
      if (!set.Contains(i)) continue;
      if (name == "sessions") quirks.sessions = true;
      if (name == "no-basic") quirks.no_basic = true;
      if (name == "drop-keepalive") quirks.drop_keepalive = true;
      if (name == "idle-reset") quirks.idle_reset = true;
      if (name == "busy") quirks.busy = true;
      if (name == "slow") quirks.slow = true;
      if (name == "conn-cap") quirks.conn_cap = true;
      if (name == "reboot") quirks.reboot = true;
      if (name == "transition") quirks.transition = true;
      if (name == "boot-reverts") quirks.boot_reverts = true;
      if (name == "boot-reverts-all") quirks.boot_reverts_all = true;
      if (name == "boot-no-mode") quirks.boot_no_mode = true;
      if (name == "settings-object") quirks.settings_object = true;
      if (name == "weak-etag") quirks.weak_etag = true;
      if (name == "reset-types") quirks.reset_types = true;
      if (name.starts_with("layout-")) quirks.layout.Set(name.substr(7));
      if (name.starts_with("media-")) quirks.media.Set(name.substr(6));
    }
    auto bmc = std::make_shared<SimBmc>(user, password, inv, faults, quirks);
    auto [url, err] = farm->Serve(bmc);
    if (err) return err;
    SimBmcEntry entry{Numbered("server-%02lld", i), url, vendor, bmc};
    ctx.Publish(Numbered("bmc-%lld", i), url);
    if (i < consoles) {
      // The console asks for whatever VNC password the BMC has at each connection.
      auto [port, console_err] =
          console_server->Serve(entry.name, [bmc] { return bmc->VncPassword(); });
      if (console_err) return console_err;
      entry.console_port = port;
      bmc->SetConsolePort(port);
      ctx.Publish(Numbered("console-%lld", i), "vnc://127.0.0.1:" + std::to_string(port));
    }
    Json record{{"name", entry.name},
                {"address", url},
                {"username", user},
                {"password", password},
                {"manufacturer", vendor}};
    if (entry.console_port != 0) record["console_port"] = entry.console_port;
    shared.push_back(std::move(record));
    entries->push_back(std::move(entry));
  }
  ctx.Share("bmcs", shared);

  auto router = std::make_shared<net::Router>();
  RegisterControlRoutes(*router, entries);
  SimServerOptions control;
  control.tls = false;
  auto [control_url, control_err] = ctx.StartServer(router, control);
  if (control_err) return control_err;
  ctx.Publish("bmc-control", control_url);
  return Error();
}

}  // namespace

FLEET_SIM_MODULE(bmc, kPriorityBmc, StartBmcs);

}  // namespace vardel::fleetsim
