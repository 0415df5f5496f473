// The cost of a scrape of the agent's metrics at fleet scale: the time to render the text
// exposition and its size, and the cost of one power scan's recording.
//
//   metrics_bench [--servers N] [--runs R] [--failing-percent P] [--logins-percent L]
//
// The fleet is N servers (dell and ipmi drivers); P percent of them failed their last
// readings with causes spread over the kinds (each such server has two failure series),
// the others read On or Off. L percent of them logged in to their BMC once (a fleet read
// with Redfish sessions: one login series each, and the open-sessions gauge). Prints each figure's
// median over R runs, as wall time and as the thread's CPU time (on a machine shared with other
// work the wall time mostly measures the wait for a core; without other load the two agree).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int servers = 5000;
  int runs = 20;
  int failing_percent = 10;
  int logins_percent = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (key == "--servers") {
      servers = std::max(1, value);
    } else if (key == "--runs") {
      runs = std::max(1, value);
    } else if (key == "--failing-percent") {
      failing_percent = std::clamp(value, 0, 100);
    } else if (key == "--logins-percent") {
      logins_percent = std::clamp(value, 0, 100);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }

  vardel::metrics::Metrics m;
  m.SetBuildInfo("bench", "unknown");
  std::vector<vardel::metrics::ManagedServer> fleet;
  for (int i = 0; i < servers; ++i) {
    fleet.push_back({"rack" + std::to_string(i / 40) + "-node-" + std::to_string(i),
                     i % 7 == 0 ? "ipmi" : "dell",
                     "https://10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
  }
  m.SetServers(fleet);
  // Every server inventoried, as after the first inventory scan: one info series each.
  std::map<std::string, vardel::metrics::ServerInventory> inventories;
  for (int i = 0; i < servers; ++i) {
    inventories[fleet[i].name] = {"SN" + std::to_string(1000000 + i), "Dell Inc.", "PowerEdge R650",
                                  "2.19.1"};
  }
  m.SetInventories(inventories);
  const int logins = servers * logins_percent / 100;
  for (int i = 0; i < logins; ++i)
    m.CountBmcEvent(fleet[i].address, vardel::metrics::BmcEvent::kLogin);
  if (logins > 0) m.SetSessionSource([logins] { return static_cast<size_t>(logins); });
  const char* errors[] = {"Operation timed out after 30000 milliseconds", "Connection refused",
                          "SSL connect error", "Request Error: 500", "parse error"};
  const int failing = servers * failing_percent / 100;

  std::vector<double> record_ms;
  std::vector<double> record_cpu;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    const double cpu0 = ThreadCpuMs();
    for (int i = 0; i < servers; ++i) {
      if (i < failing) {
        m.ServerRead(fleet[i].name, "Unknown", vardel::Error(errors[(i + r) % 5]));
      } else {
        m.ServerRead(fleet[i].name, i % 3 == 0 ? "Off" : "On", vardel::Error());
      }
    }
    m.PowerScanDone(std::chrono::seconds(2), servers, failing);
    record_ms.push_back(Ms(Clock::now() - start));
    record_cpu.push_back(ThreadCpuMs() - cpu0);
  }

  std::vector<double> render_ms;
  std::vector<double> render_cpu;
  size_t bytes = 0;
  size_t samples = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    const double cpu0 = ThreadCpuMs();
    std::string text = m.Render();
    render_ms.push_back(Ms(Clock::now() - start));
    render_cpu.push_back(ThreadCpuMs() - cpu0);
    bytes = text.size();
    samples = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (text[pos] != '#') ++samples;
      pos = end == std::string::npos ? text.size() : end + 1;
    }
  }
  std::printf(
      "RESULT servers=%d failing=%d logins=%d render_median_ms=%.2f render_cpu_median_ms=%.2f "
      "bytes=%zu "
      "samples=%zu scan_recording_median_ms=%.2f scan_recording_cpu_median_ms=%.2f\n",
      servers, failing, logins, Median(render_ms), Median(render_cpu), bytes, samples,
      Median(record_ms), Median(record_cpu));
  return 0;
}
