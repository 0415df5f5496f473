#include "bmc_sim_core.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"

namespace vardel::fleetsim {

namespace {

constexpr std::string_view kRoot = "/redfish/v1";

SimAnswer JsonAnswer(int status, const OrderedJson& body) {
  SimAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
  a.body = JsonMarshal(body);
  return a;
}

SimAnswer RedfishError(int status, const std::string& code, const std::string& message) {
  OrderedJson body;
  body["error"]["code"] = "Base.1.8." + code;
  body["error"]["message"] = message;
  return JsonAnswer(status, body);
}

SimAnswer NoContent() {
  SimAnswer a;
  a.status = 204;
  return a;
}

OrderedJson Link(const std::string& path) { return OrderedJson{{"@odata.id", path}}; }

OrderedJson Collection(const std::string& path, const std::string& name,
                       const std::vector<std::string>& members) {
  OrderedJson c;
  c["@odata.id"] = path;
  c["Name"] = name;
  c["Members@odata.count"] = members.size();
  c["Members"] = OrderedJson::array();
  for (const auto& m : members) c["Members"].push_back(Link(m));
  return c;
}

// The index after `prefix` + "." in a member name such as "CPU.2"; 0 when it is not one.
int MemberIndex(std::string_view name, std::string_view prefix, int count) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '.') {
    return 0;
  }
  int n = 0;
  for (char c : name.substr(prefix.size() + 1)) {
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= count ? n : 0;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string SimRequest::Header(const std::string& name) const {
  auto it = headers.find(CanonicalHeaderKey(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

SimBmc::SimBmc(std::string username, std::string password, BmcInventory inventory, BmcFaults faults)
    : username_(std::move(username)),
      password_(std::move(password)),
      inventory_(std::move(inventory)),
      faults_(faults) {}

std::string SimBmc::PowerState() const {
  std::lock_guard lock(mu_);
  return power_;
}
std::string SimBmc::BootTarget() const {
  std::lock_guard lock(mu_);
  return boot_target_;
}
std::string SimBmc::BootMode() const {
  std::lock_guard lock(mu_);
  return boot_mode_;
}
std::string SimBmc::BootEnabled() const {
  std::lock_guard lock(mu_);
  return boot_enabled_;
}
void SimBmc::SetPowerState(const std::string& state) {
  std::lock_guard lock(mu_);
  power_ = state;
  Bump();
}
void SimBmc::SetConsolePort(int port) {
  std::lock_guard lock(mu_);
  console_port_ = port;
}
std::string SimBmc::VncPassword() const {
  std::lock_guard lock(mu_);
  return vnc_password_;
}
std::vector<std::string> SimBmc::ResetLog() const {
  std::lock_guard lock(mu_);
  return resets_;
}
std::vector<std::string> SimBmc::BootLog() const {
  std::lock_guard lock(mu_);
  return boots_;
}
std::string SimBmc::ETag() const {
  std::lock_guard lock(mu_);
  return "W/\"" + std::to_string(generation_) + "\"";
}

SimAnswer SimBmc::Handle(const SimRequest& request) {
  std::lock_guard lock(mu_);
  return HandleLocked(request);
}

SimAnswer SimBmc::HandleLocked(const SimRequest& request) {
  std::string path = request.path;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string& m = request.method;

  // The service root answers without credentials, as Redfish services do.
  if (m == "GET" && path == kRoot) {
    OrderedJson root;
    root["@odata.id"] = std::string(kRoot);
    root["Id"] = "RootService";
    root["Name"] = "Root Service";
    root["RedfishVersion"] = "1.6.0";
    root["Systems"] = Link(std::string(kRoot) + "/Systems");
    root["Managers"] = Link(std::string(kRoot) + "/Managers");
    return JsonAnswer(200, root);
  }
  if (request.Header("Authorization") != "Basic " + Base64Encode(username_ + ":" + password_)) {
    SimAnswer a = RedfishError(401, "NoValidSession", "Invalid username or password");
    a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Redfish\"");
    return a;
  }
  if (faults_.errors_500) return RedfishError(500, "InternalError", "Simulated failure");

  const std::string systems = std::string(kRoot) + "/Systems";
  const std::string system = systems + "/" + inventory_.system_id;
  const std::string managers = std::string(kRoot) + "/Managers";
  const std::string manager = managers + "/" + inventory_.system_id;

  if (m == "GET" && path == systems) return JsonAnswer(200, Collection(path, "Systems", {system}));
  if (m == "GET" && path == managers)
    return JsonAnswer(200, Collection(path, "Managers", {manager}));
  if (path == system) {
    if (m == "GET") return System();
    if (m == "PATCH") return PatchSystem(request);
    return RedfishError(405, "ActionNotSupported", "Method not allowed");
  }
  if (m == "POST" && path == system + "/Actions/ComputerSystem.Reset") return Reset(request);
  if (m == "GET" && path == system + "/Processors") {
    std::vector<std::string> members;
    for (int i = 1; i <= inventory_.processors; ++i) {
      members.push_back(path + "/CPU." + std::to_string(i));
    }
    return JsonAnswer(200, Collection(path, "Processors Collection", members));
  }
  if (m == "GET" && path == system + "/Memory") {
    std::vector<std::string> members;
    for (int i = 1; i <= inventory_.dimms; ++i) {
      members.push_back(path + "/DIMM." + std::to_string(i));
    }
    return JsonAnswer(200, Collection(path, "Memory Collection", members));
  }
  const std::string processors_prefix = system + "/Processors/";
  if (m == "GET" && path.starts_with(processors_prefix)) {
    std::string id = path.substr(processors_prefix.size());
    if (int n = MemberIndex(id, "CPU", inventory_.processors); n > 0) {
      OrderedJson p;
      p["@odata.id"] = path;
      p["Id"] = id;
      p["Socket"] = "CPU " + std::to_string(n);
      p["ProcessorType"] = "CPU";
      p["Manufacturer"] = "Intel(R) Corporation";
      p["Model"] = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz";
      p["TotalCores"] = inventory_.cores;
      p["TotalThreads"] = inventory_.threads;
      p["Status"] = {{"State", "Enabled"}, {"Health", "OK"}};
      return JsonAnswer(200, p);
    }
  }
  const std::string memory_prefix = system + "/Memory/";
  if (m == "GET" && path.starts_with(memory_prefix)) {
    std::string id = path.substr(memory_prefix.size());
    if (int n = MemberIndex(id, "DIMM", inventory_.dimms); n > 0) {
      OrderedJson d;
      d["@odata.id"] = path;
      d["Id"] = id;
      d["Name"] = "DIMM " + std::to_string(n);
      d["Manufacturer"] = "Samsung";
      d["SerialNumber"] = inventory_.serial + "-M" + std::to_string(n);
      d["MemoryDeviceType"] = "DDR4";
      d["CapacityMiB"] = inventory_.dimm_mib;
      d["OperatingSpeedMhz"] = 2933;
      d["Status"] = {{"State", "Enabled"}, {"Health", "OK"}};
      return JsonAnswer(200, d);
    }
  }
  if (path == manager + "/VncService") {
    if (m == "PATCH") return PatchVnc(request);
    if (m == "GET") {
      OrderedJson v;
      v["@odata.id"] = path;
      v["Id"] = "VncService";
      v["Enabled"] = true;
      v["Port"] = console_port_;
      SimAnswer a = JsonAnswer(200, v);
      a.headers.emplace_back("ETag", "W/\"" + std::to_string(generation_) + "\"");
      return a;
    }
  }
  return RedfishError(404, "ResourceMissingAtURI",
                      "The resource at the URI " + path + " was not found.");
}

SimAnswer SimBmc::System() const {
  const auto& inv = inventory_;
  OrderedJson s;
  s["@odata.id"] = std::string(kRoot) + "/Systems/" + inv.system_id;
  s["Id"] = inv.system_id;
  s["Name"] = "System";
  s["Manufacturer"] = inv.manufacturer;
  s["Model"] = inv.model;
  s["SKU"] = inv.sku;
  s["SerialNumber"] = inv.serial;
  s["UUID"] = inv.uuid;
  s["BiosVersion"] = inv.bios_version;
  s["PowerState"] = power_;
  s["Boot"]["BootSourceOverrideEnabled"] = boot_enabled_;
  s["Boot"]["BootSourceOverrideTarget"] = boot_target_.empty() ? "None" : boot_target_;
  s["Boot"]["BootSourceOverrideMode"] = boot_mode_;
  s["ProcessorSummary"] = {{"Count", inv.processors}};
  s["MemorySummary"] = {{"TotalSystemMemoryGiB", inv.dimms * inv.dimm_mib / 1024}};
  s["Processors"] = Link(s["@odata.id"].get<std::string>() + "/Processors");
  s["Memory"] = Link(s["@odata.id"].get<std::string>() + "/Memory");
  s["Actions"]["#ComputerSystem.Reset"]["target"] =
      s["@odata.id"].get<std::string>() + "/Actions/ComputerSystem.Reset";
  SimAnswer a = JsonAnswer(200, s);
  a.headers.emplace_back("ETag", "W/\"" + std::to_string(generation_) + "\"");
  return a;
}

SimAnswer SimBmc::PatchSystem(const SimRequest& request) {
  const std::string etag = "W/\"" + std::to_string(generation_) + "\"";
  if (faults_.require_if_match) {
    const std::string tag = request.Header("If-Match");
    if (tag.empty() || (tag != etag && tag != "*")) {
      SimAnswer a = tag.empty()
                        ? RedfishError(428, "PreconditionRequired", "If-Match header required")
                        : RedfishError(412, "PreconditionFailed", "ETag does not match");
      a.headers.emplace_back("ETag", etag);
      return a;
    }
  }
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) return RedfishError(400, "MalformedJSON", "Malformed JSON body");
  auto boot = body.find("Boot");
  if (boot == body.end() || !boot->is_object()) {
    return RedfishError(400, "PropertyMissing", "Only Boot can be changed");
  }
  std::string enabled = boot_enabled_;
  std::string target = boot_target_;
  std::string mode = boot_mode_;
  for (auto it = boot->begin(); it != boot->end(); ++it) {
    if (!it->is_string()) return RedfishError(400, "PropertyValueTypeError", it.key());
    const std::string v = it->get<std::string>();
    if (it.key() == "BootSourceOverrideEnabled") {
      if (!OneOf(v, {"Once", "Continuous", "Disabled"})) {
        return RedfishError(400, "PropertyValueNotInList", v);
      }
      enabled = v;
    } else if (it.key() == "BootSourceOverrideTarget") {
      bool known =
          faults_.upper_case_targets
              ? OneOf(v, {"None", "PXE", "HDD", "CD", "USB", "BIOSSETUP"})
              : OneOf(v, {"None", "Pxe", "Hdd", "Cd", "Usb", "BiosSetup", "Floppy", "Utilities",
                          "Diags", "UefiShell", "UefiTarget", "SDCard", "UefiHttp", "RemoteDrive"});
      if (!known) return RedfishError(400, "PropertyValueNotInList", v);
      target = v;
    } else if (it.key() == "BootSourceOverrideMode") {
      // "None" leaves the mode as it is.
      if (!OneOf(v, {"Legacy", "UEFI", "None"})) {
        return RedfishError(400, "PropertyValueNotInList", v);
      }
      if (v != "None") mode = v;
    } else {
      return RedfishError(400, "PropertyUnknown", it.key());
    }
  }
  boot_enabled_ = enabled;
  boot_target_ = target;
  boot_mode_ = mode;
  Bump();
  return NoContent();
}

SimAnswer SimBmc::Reset(const SimRequest& request) {
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) return RedfishError(400, "MalformedJSON", "Malformed JSON body");
  auto type = body.find("ResetType");
  if (type == body.end() || !type->is_string()) {
    return RedfishError(400, "ActionParameterMissing", "ResetType");
  }
  const std::string t = type->get<std::string>();
  bool boots = false;  // the system starts, from the override or its disk
  if (OneOf(t, {"On", "ForceOn"})) {
    boots = power_ != "On";
    power_ = "On";
  } else if (OneOf(t, {"ForceOff", "GracefulShutdown"})) {
    power_ = "Off";
  } else if (OneOf(t, {"ForceRestart", "GracefulRestart", "PowerCycle"})) {
    boots = true;
    power_ = "On";
  } else {
    return RedfishError(400, "ActionParameterValueNotInList", t);
  }
  if (boots) {
    const bool overridden =
        boot_enabled_ != "Disabled" && !boot_target_.empty() && boot_target_ != "None";
    boots_.push_back(overridden ? boot_target_ + " (" + boot_mode_ + ")" : "Hdd");
    // A boot uses up a one-time override.
    if (boot_enabled_ == "Once") boot_enabled_ = "Disabled";
  }
  resets_.push_back(t);
  Bump();
  return NoContent();
}

SimAnswer SimBmc::PatchVnc(const SimRequest& request) {
  const std::string etag = "W/\"" + std::to_string(generation_) + "\"";
  if (faults_.require_if_match) {
    const std::string tag = request.Header("If-Match");
    if (tag != etag && tag != "*") {
      SimAnswer a = RedfishError(412, "PreconditionFailed", "ETag does not match");
      a.headers.emplace_back("ETag", etag);
      return a;
    }
  }
  auto [body, err] = JsonParse(request.body);
  if (err || !body.is_object()) return RedfishError(400, "MalformedJSON", "Malformed JSON body");
  auto password = body.find("Password");
  if (password == body.end() || !password->is_string()) {
    return RedfishError(400, "PropertyMissing", "Password");
  }
  vnc_password_ = password->get<std::string>();
  Bump();
  OrderedJson ok;
  ok["@Message.ExtendedInfo"] = OrderedJson::array();
  ok["@Message.ExtendedInfo"].push_back(
      {{"MessageId", "Base.1.8.Success"}, {"Message", "Successfully Completed Request"}});
  return JsonAnswer(200, ok);
}

}  // namespace vardel::fleetsim
