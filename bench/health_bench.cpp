// The cost of the health series at fleet scale, and what health adds to each server's memory.
//
//   health_bench [--servers N] [--sensors S] [--runs R]
//
// N servers (5,000 by default) each with a sweep's reading of S sensors (40: temperatures
// with thresholds, fans, voltages; plus two supplies, four drives, two links), an event
// log with counts and four kept critical entries, and a firmware inventory of six parts.
// Prints the median over R runs of one scrape's rendering (thread CPU time and wall time)
// and its size, and the bytes each server's health record holds (the store's
// record, its report, the kept entries and the watermarks), counted by operator new.
// The store logs each critical entry: run it with 2>/dev/null.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "worker/health_metrics.h"
#include "worker/health_store.h"

namespace {

std::atomic<size_t> g_allocated{0};

}  // namespace

// Bytes held now through operator new (as the allocator sized the blocks).
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    g_allocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_allocated.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using vardel::bmc::HealthLevel;
using vardel::bmc::SensorKind;
using Clock = std::chrono::steady_clock;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A server's reading as a Redfish BMC of today gives it (names and ids of real lengths).
vardel::bmc::HealthReport Report(int sensors) {
  vardel::bmc::HealthReport r;
  r.system.health = HealthLevel::kOk;
  r.system.rollup = HealthLevel::kOk;
  r.chassis.push_back({"System.Embedded.1", {HealthLevel::kOk, HealthLevel::kOk, {}}});
  for (int i = 0; i < sensors; ++i) {
    vardel::bmc::SensorReading s;
    const int kind = i % 4;
    s.kind = kind < 2    ? SensorKind::kTemperature
             : kind == 2 ? SensorKind::kFan
                         : SensorKind::kVoltage;
    s.chassis = "System.Embedded.1";
    s.id = "iDRAC.Embedded.1_0x23_SystemBoardSensor" + std::to_string(i);
    s.name = "System Board Sensor " + std::to_string(i);
    s.reading = 20 + i;
    s.unit = s.kind == SensorKind::kTemperature ? "Cel" : s.kind == SensorKind::kFan ? "RPM" : "V";
    if (s.kind == SensorKind::kTemperature) {
      s.upper_critical = 90;
      s.upper_fatal = 100;
      s.physical_context = "SystemBoard";
    }
    s.health = HealthLevel::kOk;
    s.state = "Enabled";
    r.sensors.push_back(std::move(s));
  }
  for (int i = 0; i < 2; ++i) {
    r.power_supplies.push_back({"System.Embedded.1", "PSU.Slot." + std::to_string(i),
                                "PS" + std::to_string(i) + " Status", HealthLevel::kOk, "Enabled",
                                410.0, 380.0, 1100.0});
  }
  r.power.push_back({"System.Embedded.1", 395.0, 1000.0});
  for (int i = 0; i < 4; ++i) {
    vardel::bmc::DriveHealth d;
    d.id = "Disk.Bay." + std::to_string(i) + ":Enclosure.Internal.0-1";
    d.name = "Solid State Disk 0:1:" + std::to_string(i);
    d.model = "MZ7LH960HBJR0D3";
    d.serial_number = "S45NNE0N" + std::to_string(100000 + i);
    d.capacity_bytes = 960197124096;
    d.health = HealthLevel::kOk;
    d.life_left_percent = 97;
    d.failure_predicted = false;
    r.drives.push_back(std::move(d));
  }
  for (int i = 0; i < 2; ++i) {
    r.nics.push_back({"NIC.Integrated.1-" + std::to_string(i + 1),
                      "Integrated NIC " + std::to_string(i), "b0:26:28:aa:bb:c" + std::to_string(i),
                      "LinkUp", 25000.0});
  }
  r.requests = 5;
  return r;
}

vardel::bmc::EventLogReport Log(int server) {
  vardel::bmc::EventLogReport r;
  for (int i = 0; i < 4; ++i) {
    r.new_entries.push_back(
        {"/redfish/v1/Managers/iDRAC.Embedded.1/LogServices/Sel", std::to_string(100 + i),
         "2027-01-04T10:0" + std::to_string(i) + ":00Z", HealthLevel::kCritical, "PSU0003",
         "The power input for power supply " + std::to_string(server % 2) + " is lost."});
  }
  r.marks["/redfish/v1/Managers/iDRAC.Embedded.1/LogServices/Sel"] = {"103", "2027-01-04T10:03:00Z",
                                                                      104};
  r.requests = 2;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int servers = 5000;
  int sensors = 40;
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--servers") {
      servers = value;
    } else if (key == "--sensors") {
      sensors = value;
    } else if (key == "--runs") {
      runs = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  vardel::worker::HealthStore store;
  std::set<std::string> names;
  for (int i = 0; i < servers; ++i)
    names.insert("rack" + std::to_string(i / 40) + "-node" + std::to_string(i));
  store.SetServers(names);
  const size_t before = g_allocated.load();
  int n = 0;
  for (const std::string& name : names) {
    store.RecordSweep(name, {Report(sensors), {}}, {Log(n++), {}}, std::chrono::milliseconds(900));
  }
  const size_t per_server = (g_allocated.load() - before) / names.size();

  std::map<std::string, vardel::bmc::ServerInfo> inventories;
  for (const std::string& name : names) {
    auto& f = inventories[name].Firmware;
    for (const char* part : {"BIOS", "iDRAC", "PERC H755", "BCM57414", "CPLD", "Backplane"}) {
      f.push_back({part, "2.19.1", true});
    }
  }
  vardel::worker::SweepPace pace;
  pace.done = true;
  pace.servers = pace.read = names.size();
  std::vector<double> cpu;
  std::vector<double> wall;
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const double c0 = ThreadCpuMs();
    const auto w0 = Clock::now();
    const vardel::worker::HealthMap snapshot = store.Snapshot();
    std::string text;
    vardel::worker::RenderHealthMetrics({&snapshot, &inventories, &pace, std::chrono::seconds(300)},
                                        text);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
    cpu.push_back(ThreadCpuMs() - c0);
    bytes = text.size();
  }
  std::printf("servers %d, sensors per server %d\n", servers, sensors);
  std::printf("health record per server: %zu bytes held (%.1f KiB)\n", per_server,
              per_server / 1024.0);
  std::printf("scrape of the health series: %.1f ms CPU, %.1f ms wall (median of %d), %zu bytes\n",
              Median(cpu), Median(wall), runs, bytes);
  return 0;
}
