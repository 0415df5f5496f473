#include "bmc/ipmi_operator.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <string_view>

#include "base/ascii.h"
#include "base/format.h"
#include "base/process.h"
#include "bmc/ipmi_address.h"

namespace vardel::bmc {

namespace {

// A run that the operator was given no usable limit for still must not hang a scan.
constexpr int64_t kFallbackTimeoutSeconds = 30;
// Keeps absurd configured values inside what the process runner's clock arithmetic holds.
constexpr int64_t kMaxTimeoutSeconds = int64_t{24} * 3600;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `visit(key, value)` for every "key: value" line, both sides trimmed.
template <class Visit>
void ForEachKeyValue(std::string_view output, Visit visit) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    visit(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

ProcessSlots& IPMIRunSlots() {
  static ProcessSlots slots([] {
    constexpr size_t kMaxRuns = 64;
    // Each run holds a pipe and a process descriptor for a while: keep the runs within a
    // small share of the descriptor limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxRuns;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 16), 4, kMaxRuns);
  }());
  return slots;
}

std::vector<std::string> DefaultIPMIToolPaths() { return {"/bin/ipmitool", "/usr/bin/ipmitool"}; }

std::string findBinary(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

std::vector<std::string> IPMIArgs(const IPMIOperator& oper, const std::vector<std::string>& words,
                                  const std::string& cipher_suite) {
  // "-E": the tool reads the password from IPMI_PASSWORD, so it never shows in the
  // process list.
  std::vector<std::string> args = {"-H", oper.Address};
  if (!oper.Port.empty()) args.insert(args.end(), {"-p", oper.Port});
  args.insert(args.end(), {"-U", oper.Username, "-E"});
  if (oper.ipmiVer == kIPMIv15) {
    args.insert(args.end(), {"-I", "lan"});
  } else if (oper.ipmiVer == kIPMIv2) {
    args.insert(args.end(), {"-I", "lanplus"});
  }
  if (!cipher_suite.empty()) args.insert(args.end(), {"-C", cipher_suite});
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

bool IsCipherSuiteRefusal(std::string_view error_output) {
  // The tool's own refusal of a suite it lacks, then the RMCP+ open-session statuses that
  // name a suite or one of its algorithms.
  static constexpr std::string_view kRefusals[] = {
      "unsupported cipher suite id",       "no matching cipher suite",
      "no matching authentication",        "no matching integrity",
      "invalid authentication algorithm",  "invalid integrity algorithm",
      "invalid confidentiality algorithm",
  };
  const std::string lower = ToLower(error_output);
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](std::string_view r) { return Contains(lower, r); });
}

IPMIRun IPMIOperator::Run(const std::vector<std::string>& words) const {
  IPMIRun run = execRun(BinPath, IPMIArgs(*this, words));
  if (!run.err || ipmiVer != kIPMIv2 || !IsCipherSuiteRefusal(run.error_output)) return run;
  IPMIRun retry = execRun(BinPath, IPMIArgs(*this, words, kFallbackCipherSuite));
  if (retry.err && IsCipherSuiteRefusal(retry.error_output)) {
    retry.err = Error(std::string("the BMC offers no matching cipher suite (tried the tool's "
                                  "choice, then -C ") +
                      kFallbackCipherSuite + ")");
  }
  return retry;
}

Result<std::string> IPMIOperator::IPMI(const std::vector<std::string>& words) const {
  IPMIRun run = Run(words);
  return {std::move(run.output), std::move(run.err)};
}

Result<std::string> IPMIOperator::exec(const std::string& path,
                                       const std::vector<std::string>& args) const {
  IPMIRun run = execRun(path, args);
  return {std::move(run.output), std::move(run.err)};
}

IPMIRun IPMIOperator::execRun(const std::string& path, const std::vector<std::string>& args) const {
  // Enough for the tool's few lines of reasons; the rest is dropped.
  constexpr size_t kMaxErrorOutput = 4096;
  ProcessOptions options;
  options.extra_env = {{"IPMI_PASSWORD", Password}};
  options.slots = slots;
  options.timeout = std::chrono::seconds(Timeout > 0 ? std::min(Timeout, kMaxTimeoutSeconds)
                                                     : kFallbackTimeoutSeconds);
  options.max_error_bytes = kMaxErrorOutput;
  ProcessRun run = RunProcess(path, args, options);
  IPMIRun out{std::move(run.output), run.err, std::move(run.error_output)};
  // Whatever a killed run printed is partial: it never counts as an answer.
  if (run.timed_out) return out;
  if (TrimSpace(out.output).empty()) {
    // "exit status 1" says nothing; the tool's own words name the cause (a wrong password,
    // a BMC that does not answer).
    if (out.err && run.exit_status > 0) {
      if (std::string reason = IPMIToolReason(out.error_output); !reason.empty()) {
        out.err = Error::Of(out.err.kind(), "ipmitool: " + reason + " (" + out.err.message() + ")");
      }
    }
    return out;
  }
  // The tool's exit status is unreliable across BMCs; printed output means it answered.
  out.err = Error();
  return out;
}

std::string IPMIToolReason(std::string_view error_output) {
  constexpr size_t kLines = 3;
  constexpr size_t kMaxChars = 400;
  std::vector<std::string_view> lines;
  while (!error_output.empty()) {
    const size_t end = error_output.find('\n');
    std::string_view line = TrimSpace(error_output.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    error_output.remove_prefix(end + 1);
  }
  std::string text;
  for (size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
    text += (text.empty() ? "" : " / ") + std::string(lines[i]);
  }
  text = EscapeForLog(text);
  if (text.size() > kMaxChars) text = text.substr(0, kMaxChars) + "...";
  return text;
}

std::string PowerStateFromOutput(std::string_view output) {
  std::string lower = ToLower(output);
  if (Contains(lower, "off")) return kPowerOff;
  if (Contains(lower, "on")) return kPowerOn;
  return kPowerUnknown;
}

void ReadFRUOutput(std::string_view output, ServerInfo* info) {
  ForEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    if (Contains(key, "Product Manufacturer") && info->Manufacturer.empty()) {
      info->Manufacturer = value;
    } else if (Contains(key, "Product Serial") && info->SerialNumber.empty()) {
      info->SerialNumber = value;
    } else if (Contains(key, "Product Name") && info->Model.empty()) {
      info->Model = value;
    }
  });
}

void ReadGUIDOutput(std::string_view output, ServerInfo* info) {
  ForEachKeyValue(output, [&](std::string_view key, std::string_view value) {
    if (Contains(key, "GUID") && info->UUID.empty()) info->UUID = value;
  });
}

Result<std::string> IPMIOperator::GetPowerStatus() const {
  Result<std::string> run = IPMI({"power", "status"});
  if (run.err) return {kPowerUnknown, run.err};
  return {PowerStateFromOutput(run.value), {}};
}

Result<std::unique_ptr<ServerInfo>> IPMIOperator::CollectServerInfo() const {
  Result<std::string> fru = IPMI({"fru"});
  if (fru.err) return {nullptr, fru.err};

  auto info = std::make_unique<ServerInfo>();
  info->PowerState = kPowerUnknown;
  ReadFRUOutput(fru.value, info.get());

  // The GUID is a bonus: BMCs without it still give an inventory.
  if (Result<std::string> guid = IPMI({"mc", "guid"}); !guid.err) {
    ReadGUIDOutput(guid.value, info.get());
  }
  return {std::move(info), {}};
}

std::unique_ptr<IPMIOperator> NewIPMIOperator(const std::string& address,
                                              const std::string& username,
                                              const std::string& password, int64_t timeout_seconds,
                                              const std::vector<std::string>& tool_paths) {
  auto oper = std::make_unique<IPMIOperator>();
  oper->BinPath = findBinary(tool_paths);
  oper->Address = NormalizeIPMIAddress(address);
  oper->Port = IPMIPortOf(address);
  oper->Username = username;
  oper->Password = password;
  oper->Timeout = timeout_seconds;
  oper->ipmiVer = kIPMIv2;
  return oper;
}

}  // namespace vardel::bmc
