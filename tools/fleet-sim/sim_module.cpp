#include "sim_module.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vardel::fleetsim {

namespace {

// Function-local statics: registration runs during static initialisation of other files.
std::vector<ModuleInfo>& ModuleRegistry() {
  static std::vector<ModuleInfo> modules;
  return modules;
}

std::vector<SubcommandInfo>& SubcommandRegistry() {
  static std::vector<SubcommandInfo> subcommands;
  return subcommands;
}

Result<int64_t> ParseInt(const std::string& key, const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12x"
  // parses as 12 but is refused. Empty text and numbers beyond 64 bits fail through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return {0, Error("option --" + key + ": not an integer: " + text)};
  }
  return {value, Error()};
}

}  // namespace

Result<SimOptions> SimOptions::Parse(const std::vector<std::string>& args) {
  SimOptions options;
  for (const std::string& arg : args) {
    // The length test refuses a bare "--", which would give an empty name.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      return {{}, Error("unexpected argument " + arg + " (options are --key=value)")};
    }
    // Splits at the first '=', so a value may contain more of them. For "--state-dir=/x" eq is 11,
    // and substr(2, 9) gives "state-dir". A repeated option keeps its last value.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      // A bare flag is stored as "true", which lets Bool() read "--keep-state" and
      // "--keep-state=true" alike.
      options.values_[arg.substr(2)] = "true";
    } else {
      options.values_[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    }
  }
  return {options, Error()};
}

bool SimOptions::Has(const std::string& key) const { return values_.contains(key); }

std::string SimOptions::Str(const std::string& key, const std::string& fallback) const {
  auto it = values_.find(key);
  // The fallback is for a missing option only. "--install-token=" gives an empty text, which the
  // caller has to check for itself.
  return it == values_.end() ? fallback : it->second;
}

Result<int64_t> SimOptions::Int(const std::string& key, int64_t fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {fallback, Error()};
  return ParseInt(key, it->second);
}

Result<bool> SimOptions::Bool(const std::string& key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {fallback, Error()};
  std::string v = it->second;
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "true" || v == "1" || v == "yes") return {true, Error()};
  if (v == "false" || v == "0" || v == "no") return {false, Error()};
  return {fallback, Error("option --" + key + ": not a boolean: " + it->second)};
}

Result<std::chrono::milliseconds> SimOptions::Duration(const std::string& key,
                                                       std::chrono::milliseconds fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {fallback, Error()};
  std::string text = it->second;
  int64_t scale = 1;
  // "ms" must be tried before "s": otherwise "250ms" would lose only its "s" and leave "250m",
  // which is not an integer. "2m" becomes 2 * 60000 = 120000 ms, and a number without a suffix
  // counts as milliseconds.
  for (auto [suffix, factor] : {std::pair<const char*, int64_t>{"ms", 1}, {"s", 1000},
                                {"m", 60000}}) {
    std::string s(suffix);
    // Needs at least one character before the suffix, so a lone "s" is left whole and refused by
    // ParseInt.
    if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
      text.resize(text.size() - s.size());
      scale = factor;
      break;
    }
  }
  auto [n, err] = ParseInt(key, text);
  if (err || n < 0) {
    return {fallback, Error("option --" + key + ": not a duration: " + it->second)};
  }
  return {std::chrono::milliseconds(n * scale), Error()};
}

std::vector<std::string> SimOptions::List(const std::string& key) const {
  std::vector<std::string> out;
  std::string text = Str(key);
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    // Empty items are dropped: "a,,b" gives a and b, and a missing or empty option gives an empty
    // list.
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

SimContext::SimContext(SimOptions options, std::string state_dir, vardel::testing::CertFiles certs,
                       bool access_log)
    : options_(std::move(options)),
      state_dir_(std::move(state_dir)),
      certs_(std::move(certs)),
      access_log_(access_log) {}

SimContext::~SimContext() {
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
    hooks.swap(stop_hooks_);
  }
  for (auto& server : servers) server->Shutdown();
  servers.clear();  // joins their threads
  std::for_each(hooks.rbegin(), hooks.rend(), [](const std::function<void()>& hook) { hook(); });
}

Result<std::string> SimContext::StartServer(std::shared_ptr<const net::Router> router,
                                            const SimServerOptions& server_options) {
  net::HttpServerOptions options;
  options.access_log = access_log_;
  auto server = std::make_unique<net::HttpServer>(std::move(router), options);
  Error err;
  if (server_options.tls) {
    net::TlsSettings tls{certs_.server_cert, certs_.server_key,
                         server_options.require_client_cert ? certs_.ca_cert : ""};
    err = server->ListenTcpTls(server_options.listen, tls);
  } else {
    err = server->ListenTcp(server_options.listen);
  }
  if (!err) err = server->Start();
  if (err) return {"", err};
  std::string url =
      std::string(server_options.tls ? "https://" : "http://") + server->addresses().front();
  std::lock_guard lock(mu_);
  servers_.push_back(std::move(server));
  return {url, Error()};
}

void SimContext::Publish(const std::string& name, const std::string& url) {
  std::lock_guard lock(mu_);
  // Publishing a name again replaces its URL but keeps its place, so endpoints stay in the order
  // they were first published.
  for (auto& [n, u] : endpoints_) {
    if (n == name) {
      u = url;
      return;
    }
  }
  endpoints_.emplace_back(name, url);
}

std::vector<std::pair<std::string, std::string>> SimContext::Endpoints() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers can loop over it while other threads publish.
  return endpoints_;
}

void SimContext::Share(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  shared_[key] = std::move(value);
}

Json SimContext::Shared(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = shared_.find(key);
  // An unknown key gives a JSON null, not an error, so a module can ask for data that another
  // module has not shared.
  return it == shared_.end() ? Json() : it->second;
}

void SimContext::OnStop(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  stop_hooks_.push_back(std::move(hook));
}

bool RegisterModule(std::string name, int priority, StartFn start) {
  ModuleRegistry().push_back(ModuleInfo{std::move(name), priority, std::move(start)});
  return true;
}

std::vector<ModuleInfo> Modules() {
  std::vector<ModuleInfo> modules = ModuleRegistry();
  std::stable_sort(modules.begin(), modules.end(), [](const ModuleInfo& a, const ModuleInfo& b) {
    // Equal priorities are ordered by name, because the registration order across source files is
    // not fixed by the language and could change with the link order.
    return a.priority != b.priority ? a.priority < b.priority : a.name < b.name;
  });
  return modules;
}

bool RegisterSubcommand(std::string name, std::string summary, SubcommandFn run) {
  SubcommandRegistry().push_back(SubcommandInfo{std::move(name), std::move(summary), std::move(run)});
  return true;
}

std::vector<SubcommandInfo> Subcommands() { return SubcommandRegistry(); }

}  // namespace vardel::fleetsim
