/*
 * Builds the metric families that describe this process: CPU time, memory, start time, descriptors
 * and lost log lines. CollectProcess parses /proc/self/stat, asks the system for unit sizes and
 * the descriptor limit, and wraps the plain values with One. No value is kept between calls, so
 * each call reads afresh.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "base/lost_lines.h"

namespace vardel::metrics {

namespace {

// Wraps one value as a family with a single unlabelled series. A Counter goes into the counter
// field and any other type into the gauge field, so this suits just those two types.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

// Takes the first word of each line and skips the rest until btime turns up; its number is the
// boot time in seconds since the epoch. Without such a line the result is 0.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::vector<prometheus::MetricFamily> CollectProcess() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    // f[0] is field 3, so field n sits in f[n - 3]: utime is f[11], rss is f[21]. A field missing
    // from the text stays empty and makes std::stod throw below.
    std::string f[22];
    for (auto& field : f) fields >> field;
    // Fields 3.. of proc(5): utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
    try {
      // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
      // seconds.
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      out.push_back(One("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", MetricType::Counter,
                        cpu));
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, std::stod(f[21]) * page));
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, std::stod(f[20])));
      // starttime counts ticks since boot, hence the added boot time: boot at 1000 and 5000 ticks
      // at 100 per second give 1050.
      out.push_back(One("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                        BootTime() + std::stod(f[19]) / ticks));
    } catch (const std::exception&) {
      // An unreadable /proc leaves these out rather than the scrape.
    }
  }
  out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                    OpenDescriptors()));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  // Log lines the standard streams did not take (see base/lost_lines.h).
  prometheus::MetricFamily lost{"vardel_log_lines_dropped_total",
                                "Log and access lines a standard stream did not take (its reader "
                                "gone, or the stream blocked with the queue full).",
                                MetricType::Counter,
                                {}};
  // Each stream gets its series even while its count is 0.
  for (auto [stream, name] : {std::pair{StdStream::kOut, "stdout"}, {StdStream::kErr, "stderr"}}) {
    prometheus::ClientMetric m;
    m.label.push_back({"stream", name});
    m.counter.value = static_cast<double>(LostLines(stream));
    lost.metric.push_back(std::move(m));
  }
  out.push_back(std::move(lost));
  return out;
}

}  // namespace vardel::metrics
