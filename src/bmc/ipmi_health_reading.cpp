// The IPMI driver's health readings: sensors, power draw and the SEL, each a few tool runs
// bounded by the driver's time-out.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "bmc/ipmi_health.h"
#include "bmc/ipmi_manager.h"
#include "bmc/log_marks.h"

namespace vardel::bmc {

namespace {

// A private folder (0700) for the SDR caches of this process: under the service's runtime
// folder where systemd gives one, else under TMPDIR or /tmp. "" when it cannot be made.
const std::string& SdrCacheDir() {
  static const std::string dir = [] {
    std::string base;
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY");
        runtime != nullptr && *runtime != '\0') {
      base = runtime;
      base = base.substr(0, base.find(':'));  // the first of several
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
      base = tmp;
    } else {
      base = "/tmp";
    }
    std::string templ = base + "/vardel-sdr-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return std::string();
    return templ;
  }();
  // One folder per process, gone with it (once the drivers removed their files). Registered
  // after `dir` is made, so it runs before `dir` is destroyed.
  static const bool removed_at_exit =
      !dir.empty() && std::atexit([] { ::rmdir(SdrCacheDir().c_str()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

std::string CacheFileFor(const std::string& address) {
  static std::atomic<uint64_t> next{1};
  std::string name;
  for (char c : address.substr(0, 64)) {
    name += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-') ? c : '_';
  }
  return SdrCacheDir() + "/" + name + "-" + std::to_string(next++) + ".sdr";
}

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Why a run failed, naming the command (a killed run says it timed out).
Error RunError(const char* command, const Error& err) {
  return Error::Of(err.kind(), Sprintf("ipmitool %s: %s", command, err.message()));
}

// What a BMC without the command says of it.
bool Refused(const IPMIRun& run) {
  return run.error_output.find("Invalid command") != std::string::npos ||
         run.error_output.find("not supported") != std::string::npos ||
         run.error_output.find("Invalid data field") != std::string::npos;
}

}  // namespace

Result<HealthReport> IPMIManager::CollectHealth() {
  std::lock_guard lock(health_mu_);
  HealthReport report;
  if (!sdr_cache_tried_) {
    sdr_cache_tried_ = true;
    if (!SdrCacheDir().empty()) {
      const std::string file = CacheFileFor(oper->Address);
      ++report.requests;
      IPMIRun dump = oper->Run({"sdr", "dump", file});
      if (!dump.err && NonEmptyFile(file)) {
        sdr_cache_ = file;
      } else {
        ::unlink(file.c_str());
      }
    }
  }
  IPMIRun sdr;
  if (!sdr_cache_.empty()) {
    ++report.requests;
    sdr = oper->Run({"-S", sdr_cache_, "sdr", "elist"});
    if (sdr.err) {
      // A tool or BMC that cannot read its cache: the plain reading from now on.
      ::unlink(sdr_cache_.c_str());
      sdr_cache_.clear();
    }
  }
  if (sdr_cache_.empty()) {
    ++report.requests;
    sdr = oper->Run({"sdr", "elist"});
  }
  if (sdr.err) return {{}, RunError("sdr elist", sdr.err)};
  SdrReadings readings = ParseSdrElist(sdr.output);
  report.sensors = std::move(readings.sensors);
  report.dropped = readings.dropped;

  if (!dcmi_refused_) {
    ++report.requests;
    IPMIRun dcmi = oper->Run({"dcmi", "power", "reading"});
    if (dcmi.err) {
      dcmi_refused_ = Refused(dcmi);
    } else if (std::optional<double> watts = ParseDcmiPowerReading(dcmi.output)) {
      report.power.push_back(ChassisPower{"", watts, std::nullopt});
    }
  }
  return {std::move(report), {}};
}

Result<EventLogReport> IPMIManager::CollectEventLog(const LogWatermarks& marks) {
  EventLogReport report;
  std::optional<LogMark> mark;
  if (auto it = marks.find(kSelLog); it != marks.end()) mark = it->second;

  ++report.requests;
  IPMIRun info_run = oper->Run({"sel", "info"});
  if (info_run.err) return {{}, RunError("sel info", info_run.err)};
  const SelInfo info = ParseSelInfo(info_run.output);
  // Nothing added since the mark: the listing, the slow part, is not asked for.
  if (mark && info.entries && *info.entries == mark->entries && !info.last_add.empty() &&
      info.last_add == mark->last_created) {
    report.marks[kSelLog] = *mark;
    return {std::move(report), {}};
  }
  LogReader reader(mark);
  if (!info.entries || *info.entries > 0) {
    ++report.requests;
    IPMIRun list = oper->Run({"sel", "elist"});
    if (list.err) return {{}, RunError("sel elist", list.err)};
    for (LogEntry& e : ParseSelElist(list.output)) reader.Add(std::move(e));
  }
  AddToReport(reader.Finish(info.entries), kSelLog, &report);
  FinishReport(&report);
  return {std::move(report), {}};
}

void IPMIManager::CollectHealthAsync(HealthDone done) {
  BlockingReadings().Post([this, done = std::move(done)]() mutable {
    Result<HealthReport> r;
    try {
      r = CollectHealth();
    } catch (const std::exception& e) {
      r = {{}, Error(e.what())};
    }
    done(std::move(r));
  });
}

void IPMIManager::CollectEventLogAsync(LogWatermarks marks, EventLogDone done) {
  BlockingReadings().Post([this, marks = std::move(marks), done = std::move(done)]() mutable {
    Result<EventLogReport> r;
    try {
      r = CollectEventLog(marks);
    } catch (const std::exception& e) {
      r = {{}, Error(e.what())};
    }
    done(std::move(r));
  });
}

}  // namespace vardel::bmc
