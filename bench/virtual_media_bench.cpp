// Insert-boot-eject jobs through the Redfish driver against fleet-sim's simulated BMCs (in
// process, on 127.0.0.1), one BMC per virtual media quirk, the jobs dealt round-robin over
// them. Each job inserts its own image URL, restarts from CD and ejects what it inserted;
// the simulator says what each start booted from and what its slots hold.
//
//   virtual_media_bench [--jobs N] [--wait-ms MS] [--poll-ms MS]
//
// Prints per quirk: jobs, booted from the right image, clear failures (with their causes),
// false successes (the driver said done and the BMC did not boot the image, or the BMC
// holds the image of a job the driver said failed, or a failure names no cause), the requests of
// one insert (all, and without the reading of the slots, which ListVirtualMedia alone costs), and
// at the end the slots still holding a job's image. --wait-ms/--poll-ms: how long a slot is watched
// for what an order did (the driver's MediaWaits).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmc/redfish_manager.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "support/x509_gen.h"

namespace {

using namespace vardel;
using fleetsim::MediaQuirks;

struct Kind {
  std::string name;
  bool MediaQuirks::*quirk;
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

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100;
  int wait_ms = 1000;
  int poll_ms = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--wait-ms") == 0) wait_ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--poll-ms") == 0) poll_ms = std::atoi(argv[i + 1]);
  }
  const std::vector<Kind> kinds = {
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

  const auto dir =
      std::filesystem::temp_directory_path() / ("vardel-media-bench-" + std::to_string(::getpid()));
  auto [certs, cert_err] = vardel::testing::GenerateCertificates(dir.string());
  if (cert_err) {
    std::fprintf(stderr, "certificates: %s\n", cert_err.message().c_str());
    return 1;
  }
  fleetsim::BmcServerOptions options;
  options.cert_file = certs.server_cert;
  options.key_file = certs.server_key;
  options.io_threads = 1;
  auto [farm, farm_err] = fleetsim::BmcServerFarm::Create(options);
  if (farm_err) {
    std::fprintf(stderr, "farm: %s\n", farm_err.message().c_str());
    return 1;
  }

  struct Served {
    std::shared_ptr<fleetsim::SimBmc> bmc;
    std::shared_ptr<bmc::RedfishManager> driver;
  };
  std::vector<Served> served;
  for (const Kind& k : kinds) {
    fleetsim::BmcQuirks quirks;
    if (k.quirk != nullptr) quirks.media.*k.quirk = true;
    fleetsim::BmcInventory inventory;
    inventory.serial = "VMB-" + k.name;
    auto sim = std::make_shared<fleetsim::SimBmc>("admin", "bench-pw", inventory,
                                                  fleetsim::BmcFaults{}, quirks);
    auto [url, err] = farm->Serve(sim);
    if (err) {
      std::fprintf(stderr, "serve: %s\n", err.message().c_str());
      return 1;
    }
    auto driver = std::make_shared<bmc::RedfishManager>(
        bmc::NewRedfishClient(url, "admin", "bench-pw", 10), "default",
        std::make_unique<bmc::GeneralPathGenerator>("1"));
    driver->MediaWaits = {std::chrono::milliseconds(wait_ms), std::chrono::milliseconds(poll_ms)};
    served.push_back({sim, driver});
  }

  // What reading the slots costs alone, per BMC.
  std::vector<uint32_t> listing(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const int64_t before = served[i].bmc->Counters().requests;
    (void)served[i].driver->ListVirtualMedia();
    listing[i] = static_cast<uint32_t>(served[i].bmc->Counters().requests - before);
  }

  std::vector<Tally> tallies(kinds.size());
  const auto start = std::chrono::steady_clock::now();
  for (int job = 0; job < jobs; ++job) {
    const size_t i = static_cast<size_t>(job) % kinds.size();
    Served& s = served[i];
    Tally& t = tallies[i];
    ++t.jobs;
    const std::string image = "http://203.0.113.5/images/job-" + std::to_string(job) + ".iso";
    const size_t boots_before = s.bmc->MediaBoots().size();
    bmc::MediaResult put =
        s.driver->InsertVirtualMedia({image, fleetsim::kSimImageUser, fleetsim::kSimImagePassword});
    t.insert_requests += put.requests;
    t.listing_requests += listing[i];
    t.max_insert_requests = std::max(t.max_insert_requests, put.requests);
    if (put.err) {
      ++t.causes[bmc::MediaCauseName(put.cause)];
      const bool holds = !s.bmc->MediaSlotsHolding(image).empty();
      if (holds || put.cause == bmc::MediaCause::kNone) {
        ++t.false_successes;
      } else {
        ++t.clear_failures;
      }
      continue;
    }
    Error restarted = s.driver->RestartFromCD("UEFI");
    const std::vector<std::string> boots = s.bmc->MediaBoots();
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
    if (out.err)
      std::fprintf(stderr, "eject %s: %s\n", kinds[i].name.c_str(), out.err.message().c_str());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%-16s %5s %7s %8s %6s %9s %9s %9s  %s\n", "quirk", "jobs", "booted", "clear",
              "false", "req/ins", "max", "-listing", "causes");
  Tally all;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Tally& t = tallies[i];
    if (t.jobs == 0) continue;
    std::string causes;
    for (const auto& [cause, n] : t.causes) {
      causes += (causes.empty() ? "" : ", ") + cause + " " + std::to_string(n);
    }
    std::printf("%-16s %5d %7d %8d %6d %9.1f %9u %9.1f  %s\n", kinds[i].name.c_str(), t.jobs,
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
  for (const Served& s : served) {
    const auto state = s.bmc->MediaState();
    for (const auto& slot : state["slots"]) {
      if (slot["image"].get<std::string>().starts_with("http://203.0.113.5/images/")) ++left;
    }
  }
  std::printf(
      "\nall: %d jobs in %.1f s: booted from the right image %d, clear failures %d, "
      "false successes %d, slots left holding a job's image %d\n",
      all.jobs, seconds, all.booted, all.clear_failures, all.false_successes, left);
  std::filesystem::remove_all(dir);
  return all.false_successes == 0 && left == 0 ? 0 : 2;
}
