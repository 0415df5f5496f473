// Insert-boot-eject jobs through the Redfish driver against fleet-sim's simulated BMCs, one
// BMC per virtual media quirk, the jobs dealt round-robin over them. Each job inserts its
// own image URL, restarts from CD and ejects the slot it inserted into; the simulator says
// what each start booted from and what its slots hold.
//
//   virtual_media_bench [--jobs N] [--wait-ms MS] [--poll-ms MS]
//   virtual_media_bench --sim URL [--user U] [--password P] [--jobs N] ...
//
// Without --sim the BMCs are fleet-sim's, served in this process on 127.0.0.1. With --sim
// they are those of a running fleet-sim (URL: its bmc-control endpoint;
// bench/virtual_media_fleet.sh starts one with a BMC per quirk), named by their quirks,
// and what they booted and hold is read from its /sim/bmcs.
//
// Prints per quirk: jobs, booted from the right image, clear failures (with their causes),
// false successes (the driver said done and the BMC did not boot the image; or a failed
// insert whose image the BMC holds, or that names no cause), the requests of one insert
// (all, the most, and without the reading of the slots, which ListVirtualMedia alone
// costs), and at the end the slots still holding a job's image. --wait-ms/--poll-ms: how
// long a slot is watched for what an order did (the driver's MediaWaits).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "net/http_client.h"
#include "support/x509_gen.h"

namespace {

using namespace vardel;
using fleetsim::MediaQuirks;

constexpr const char* kImagePrefix = "http://203.0.113.5/images/";

struct Kind {
  std::string name;
  bool MediaQuirks::*quirk;
};

const std::vector<Kind> kKinds = {
    {"polite", nullptr},
    {"system", &MediaQuirks::under_system},
    {"kvm", &MediaQuirks::kvm_slots},
    {"dvd-only", &MediaQuirks::dvd_only},
    {"no-action", &MediaQuirks::no_action},
    {"odd-target", &MediaQuirks::odd_target},
    {"minimal-body", &MediaQuirks::minimal_body},
    {"inserted-needed", &MediaQuirks::inserted_required},
    {"protocol", &MediaQuirks::protocol_required},
    {"credentials", &MediaQuirks::credentials_required},
    {"slow-eject", &MediaQuirks::slow_eject},
    {"not-kept", &MediaQuirks::not_kept},
    {"unreachable", &MediaQuirks::unreachable_later},
    {"one-at-once", &MediaQuirks::one_at_once},
    {"stuck", &MediaQuirks::stuck},
    {"many-slots", &MediaQuirks::many_slots},
    {"huge-error", &MediaQuirks::huge_error},
};

// A BMC the jobs use: its driver and what the simulator says of it.
struct Target {
  std::string name;
  std::shared_ptr<bmc::RedfishManager> driver;
  std::function<OrderedJson()> media;  // the simulator's "virtual_media" of the BMC
  std::function<int64_t()> requests;   // requests the BMC has seen
};

struct Tally {
  int jobs = 0;
  int booted = 0;
  int clear_failures = 0;
  int false_successes = 0;
  std::map<std::string, int> causes;
  uint64_t insert_requests = 0;
  uint64_t listing_requests = 0;
  uint32_t max_insert_requests = 0;
};

// Slots holding `image` (any job's image when it is "").
int Holding(const OrderedJson& media, const std::string& image) {
  int n = 0;
  if (!media.is_object() || !media.contains("slots")) return 0;
  for (const auto& slot : media["slots"]) {
    const std::string held = slot.value("image", "");
    if (image.empty() ? held.starts_with(kImagePrefix) : held == image) ++n;
  }
  return n;
}

// The BMCs of a running fleet-sim; its /sim/bmcs is read for every question.
Result<std::vector<Target>> FleetTargets(const std::string& sim_url, const std::string& user,
                                         const std::string& password) {
  auto client = std::make_shared<net::HttpClient>();
  auto bmcs = [client, sim_url]() -> OrderedJson {
    net::HttpRequest req;
    req.url = sim_url + "/sim/bmcs";
    auto [res, err] = client->Do(req);
    if (err || res.status != 200) return OrderedJson::array();
    OrderedJson doc = OrderedJson::parse(res.body, nullptr, false);
    return doc.is_array() ? doc : OrderedJson::array();
  };
  const OrderedJson listed = bmcs();
  if (listed.empty()) return {{}, Error("no BMCs at " + sim_url + "/sim/bmcs")};
  std::vector<Target> out;
  for (size_t i = 0; i < listed.size(); ++i) {
    std::string name;
    for (const auto& q : listed[i]["quirks"]) {
      std::string word = q.get<std::string>();
      if (word.starts_with("media-")) word.erase(0, 6);
      name += (name.empty() ? "" : "+") + word;
    }
    auto driver = std::make_shared<bmc::RedfishManager>(
        bmc::NewRedfishClient(listed[i].value("address", ""), user, password, 10), "default",
        std::make_unique<bmc::GeneralPathGenerator>(listed[i].value("system_id", "1")));
    out.push_back({name.empty() ? "polite" : name, driver,
                   [bmcs, i] {
                     OrderedJson all = bmcs();
                     return i < all.size() ? all[i]["virtual_media"] : OrderedJson::object();
                   },
                   [bmcs, i] {
                     OrderedJson all = bmcs();
                     return i < all.size() ? all[i]["counters"].value("requests", int64_t{0}) : 0;
                   }});
  }
  return {std::move(out), Error()};
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100;
  int wait_ms = 1000;
  int poll_ms = 200;
  std::string sim_url;
  std::string user = "admin";
  std::string password = "fleet-sim-bmc";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--wait-ms") == 0) wait_ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--poll-ms") == 0) poll_ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--sim") == 0) sim_url = argv[i + 1];
    if (std::strcmp(argv[i], "--user") == 0) user = argv[i + 1];
    if (std::strcmp(argv[i], "--password") == 0) password = argv[i + 1];
  }
  const bmc::MediaTiming timing{std::chrono::milliseconds(wait_ms),
                                std::chrono::milliseconds(poll_ms)};

  std::vector<Target> targets;
  std::unique_ptr<fleetsim::BmcServerFarm> farm;
  if (!sim_url.empty()) {
    auto [fleet, err] = FleetTargets(sim_url, user, password);
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    targets = std::move(fleet);
  } else {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vardel-media-bench-" + std::to_string(::getpid()));
    auto [certs, cert_err] = vardel::testing::GenerateCertificates(dir.string());
    if (cert_err) {
      std::fprintf(stderr, "certificates: %s\n", cert_err.message().c_str());
      return 1;
    }
    fleetsim::BmcServerOptions options;
    options.cert_file = certs.server_cert;
    options.key_file = certs.server_key;
    options.io_threads = 1;
    auto [created, farm_err] = fleetsim::BmcServerFarm::Create(options);
    std::filesystem::remove_all(dir);  // read by the farm once
    if (farm_err) {
      std::fprintf(stderr, "farm: %s\n", farm_err.message().c_str());
      return 1;
    }
    farm = std::move(created);
    for (const Kind& k : kKinds) {
      fleetsim::BmcQuirks quirks;
      if (k.quirk != nullptr) quirks.media.*k.quirk = true;
      fleetsim::BmcInventory inventory;
      inventory.serial = "VMB-" + k.name;
      auto sim = std::make_shared<fleetsim::SimBmc>(user, password, inventory,
                                                    fleetsim::BmcFaults{}, quirks);
      auto [url, err] = farm->Serve(sim);
      if (err) {
        std::fprintf(stderr, "serve: %s\n", err.message().c_str());
        return 1;
      }
      auto driver = std::make_shared<bmc::RedfishManager>(
          bmc::NewRedfishClient(url, user, password, 10), "default",
          std::make_unique<bmc::GeneralPathGenerator>("1"));
      targets.push_back({k.name, driver, [sim] { return sim->MediaState(); },
                         [sim] { return sim->Counters().requests; }});
    }
  }
  for (Target& t : targets) t.driver->MediaWaits = timing;

  // What reading the slots costs alone, per BMC.
  std::vector<uint32_t> listing(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const int64_t before = targets[i].requests();
    (void)targets[i].driver->ListVirtualMedia();
    listing[i] = static_cast<uint32_t>(targets[i].requests() - before);
  }

  std::vector<Tally> tallies(targets.size());
  const auto start = std::chrono::steady_clock::now();
  for (int job = 0; job < jobs; ++job) {
    const size_t i = static_cast<size_t>(job) % targets.size();
    Target& s = targets[i];
    Tally& t = tallies[i];
    ++t.jobs;
    const std::string image = kImagePrefix + ("job-" + std::to_string(job) + ".iso");
    const size_t boots_before = s.media().value("media_boots", OrderedJson::array()).size();
    bmc::MediaResult put =
        s.driver->InsertVirtualMedia({image, fleetsim::kSimImageUser, fleetsim::kSimImagePassword});
    t.insert_requests += put.requests;
    t.listing_requests += listing[i];
    t.max_insert_requests = std::max(t.max_insert_requests, put.requests);
    if (put.err) {
      ++t.causes[put.cause == bmc::MediaCause::kNone ? "none" : bmc::MediaCauseName(put.cause)];
      if (Holding(s.media(), image) > 0 || put.cause == bmc::MediaCause::kNone) {
        ++t.false_successes;
      } else {
        ++t.clear_failures;
      }
      continue;
    }
    Error restarted = s.driver->RestartFromCD("UEFI");
    const OrderedJson boots = s.media().value("media_boots", OrderedJson::array());
    const bool right = boots.size() == boots_before + 1 && boots.back() == image;
    if (!restarted && right) {
      ++t.booted;
    } else if (restarted) {
      ++t.clear_failures;
      ++t.causes["restart"];
    } else {
      ++t.false_successes;
    }
    bmc::MediaResult out = s.driver->EjectVirtualMedia({put.slot.path});
    if (out.err) {
      std::fprintf(stderr, "eject %s: %s\n", s.name.c_str(), out.err.message().c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%-16s %5s %7s %8s %6s %9s %9s %9s  %s\n", "quirk", "jobs", "booted", "clear",
              "false", "req/ins", "max", "-listing", "causes");
  Tally all;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Tally& t = tallies[i];
    if (t.jobs == 0) continue;
    std::string causes;
    for (const auto& [cause, n] : t.causes) {
      causes += (causes.empty() ? "" : ", ") + cause + " " + std::to_string(n);
    }
    std::printf("%-16s %5d %7d %8d %6d %9.1f %9u %9.1f  %s\n", targets[i].name.c_str(), t.jobs,
                t.booted, t.clear_failures, t.false_successes,
                static_cast<double>(t.insert_requests) / t.jobs, t.max_insert_requests,
                static_cast<double>(t.insert_requests - t.listing_requests) / t.jobs,
                causes.c_str());
    all.jobs += t.jobs;
    all.booted += t.booted;
    all.clear_failures += t.clear_failures;
    all.false_successes += t.false_successes;
  }
  int left = 0;
  for (const Target& t : targets) left += Holding(t.media(), "");
  std::printf(
      "\nall: %d jobs in %.1f s: booted from the right image %d, clear failures %d, "
      "false successes %d, slots left holding a job's image %d\n",
      all.jobs, seconds, all.booted, all.clear_failures, all.false_successes, left);
  return all.false_successes == 0 && left == 0 ? 0 : 2;
}
