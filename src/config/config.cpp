#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"

namespace vardel::config {

namespace {

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

// A configuration file is a few hundred bytes; anything near this is not one (a device, a
// log, a disk image given to -c by mistake) and is refused before it is held in memory.
constexpr size_t kMaxConfigBytes = 1 << 20;
// A pipe or a FIFO (-c <(...)) whose writer neither writes nor ends must not hold up the start.
constexpr auto kReadTimeLimit = std::chrono::seconds(10);

Result<std::string> ReadFile(const std::string& path) {
  Result<std::string> r;
  // Non-blocking, so that opening a FIFO without a writer does not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.err = Error("open " + path + ": " + ErrnoText(errno));
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeLimit;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      r.err = Error("read " + path + ": nothing to read within " +
                    std::to_string(kReadTimeLimit.count()) + " s");
      break;
    }
    if (n < 0) {
      r.err = Error("read " + path + ": " + ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    if (r.value.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      r.err = Error("read " + path + ": larger than " + std::to_string(kMaxConfigBytes) +
                    " bytes, not a configuration file");
      break;
    }
    r.value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (r.err) r.value.clear();
  return r;
}

// A negative time-out reads as none at all downstream, and a huge one as good as none: one
// silent BMC would then hold a whole scan. 0 (or absent) takes the default.
Error CheckTimeout(const char* key, int64_t value) {
  if (value >= 1 && value <= kMaxTimeoutSeconds) return {};
  return Error(std::string(key) + " " + std::to_string(value) +
               " is out of range: give whole seconds from 1 to " +
               std::to_string(kMaxTimeoutSeconds) + ", or 0 for the default");
}

// The node's kind and text as the YAML source wrote it, for error lines.
std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      std::string kind = "!!str";
      bool flag = false;
      double number = 0;
      if (node.Tag() != "!") {
        if (YAML::convert<bool>::decode(node, flag)) {
          kind = "!!bool";
        } else if (YAML::convert<double>::decode(node, number)) {
          kind = "!!float";
        }
      }
      return kind + " `" + node.Scalar() + "`";
    }
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!null";
  }
}

// Collects type mismatches, one line each, and keeps decoding.
class Decoder {
 public:
  void Text(const YAML::Node& doc, const char* key, std::string* out) {
    YAML::Node node = doc[key];
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      out->clear();
    } else if (node.IsScalar()) {
      *out = node.Scalar();
    } else {
      Mismatch(node, "string");
    }
  }

  void Int(const YAML::Node& doc, const char* key, int64_t* out) {
    YAML::Node node = doc[key];
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      *out = 0;
      return;
    }
    if (node.IsScalar()) {
      // Plain integers only: quoted text is text, even when it holds digits.
      int64_t value = 0;
      if (node.Tag() != "!" && YAML::convert<int64_t>::decode(node, value)) {
        *out = value;
        return;
      }
    }
    Mismatch(node, "int64");
  }

  // A list of networks; an entry that is not one is reported like a type mismatch.
  void Networks(const YAML::Node& doc, const char* key, std::vector<std::string>* out) {
    YAML::Node node = doc[key];
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      out->clear();
      return;
    }
    if (!node.IsSequence()) {
      Mismatch(node, "[]string");
      return;
    }
    std::vector<std::string> list;
    for (const auto& item : node) {
      if (!item.IsScalar() || !ParseNetwork(item.Scalar())) {
        int line = item.Mark().line + 1;
        problems_.emplace_back(line, "line " + std::to_string(line) + ": " + key + ": " +
                                         Describe(item) + " is not a network (CIDR)");
        return;
      }
      list.push_back(item.Scalar());
    }
    *out = std::move(list);
  }

  void Mismatch(const YAML::Node& node, const char* type) {
    int line = node.Mark().line + 1;
    problems_.emplace_back(line, "line " + std::to_string(line) + ": cannot unmarshal " +
                                     Describe(node) + " into " + type);
  }

  Error Result() const {
    if (problems_.empty()) return {};
    // In the order of the document, not of the record.
    std::vector<std::pair<int, std::string>> sorted = problems_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "yaml: unmarshal errors:";
    for (const auto& p : sorted) text += "\n  " + p.second;
    return Error(text);
  }

 private:
  std::vector<std::pair<int, std::string>> problems_;
};

// Deeper documents are refused before yaml-cpp, whose parser recurses, sees them; a
// configuration file is two levels deep.
constexpr size_t kMaxYamlDepth = 64;

// Every key the agent reads, in the order of the documentation.
constexpr std::string_view kKnownKeys[] = {
    "access_key",
    "secret_key",
    "vardel_api_host",
    "vardel_api_timeout",
    "vardel_api_ca_file",
    "bmc_timeout",
    "bmc_ca_file",
    "redfish_auth",
    "cert_file",
    "key_file",
    "ca_cert_file",
    "netinstall_api_host",
    "netinstall_api_timeout",
    "netinstall_api_token",
    "vnc_allowed_networks",
    "metrics_listen",
    "metrics_max_connections",
    "api_max_connections",
    "api_handler_threads",
    "health_interval",
};

// A top-level key and the line it is on.
struct KeyAt {
  std::string name;
  int line = 0;
};

// yaml-cpp accepts some broken documents as if they were whole (a quoted text left open up
// to the end of the file swallows every line after it, unclosed flow sequences included).
// libyaml, the reference parser, reads the first document whole beforehand and its
// complaint is the error. The same pass collects the top-level keys, which yaml-cpp would
// fold silently when one is given twice.
Error ScanYaml(const std::string& content, std::vector<KeyAt>* keys) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Error("yaml: cannot set up the parser");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()),
                               content.size());
  Error err;
  size_t depth = 0;
  bool top_is_map = false;
  bool expect_key = false;  // the next event at depth 1 of the top mapping is a key
  for (bool done = false; !done && !err;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      const bool has_context = parser.context != nullptr;
      const yaml_mark_t& mark = has_context ? parser.context_mark : parser.problem_mark;
      std::string text = "yaml: line " + std::to_string(mark.line + 1) + ": ";
      if (has_context) text += std::string(parser.context) + ": ";
      text += parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
      err = Error(text);
      break;
    }
    const bool at_top = top_is_map && depth == 1;
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (depth == 0 && event.type == YAML_MAPPING_START_EVENT) {
          top_is_map = true;
          expect_key = true;
        } else if (at_top) {
          expect_key = false;  // a value that is a collection (a key that is one is not text)
        }
        if (++depth > kMaxYamlDepth) {
          err = Error("yaml: line " + std::to_string(event.start_mark.line + 1) +
                      ": nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (depth > 0) --depth;
        if (top_is_map && depth == 1) expect_key = true;
        break;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        if (at_top) {
          if (expect_key && event.type == YAML_SCALAR_EVENT) {
            keys->push_back({std::string(reinterpret_cast<const char*>(event.data.scalar.value),
                                         event.data.scalar.length),
                             static_cast<int>(event.start_mark.line) + 1});
          }
          expect_key = !expect_key;
        }
        break;
      case YAML_DOCUMENT_END_EVENT:  // only the first document is decoded
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return err;
}

// A key given twice: YAML tools disagree on which value wins, so neither does.
Error DuplicateKeys(const std::vector<KeyAt>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (keys[j].name == keys[i].name) {
        return Error("yaml: line " + std::to_string(keys[i].line) + ": key " + keys[i].name +
                     " is given twice, on lines " + std::to_string(keys[j].line) + " and " +
                     std::to_string(keys[i].line) + ": keep one");
      }
    }
  }
  return {};
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // A swap of two neighbours counts as one edit, as typing slips go.
      size_t best = std::min({row[j] + 1, row[j - 1] + 1,
                              diagonal + (AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1)});
      row[j] = best;
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool Readable(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string ClosestKey(std::string_view key) {
  // Within a third of the key's length (at least two edits): "secret_kye", "bmc_timout".
  const size_t limit = std::max<size_t>(2, key.size() / 3);
  std::string_view best;
  size_t best_distance = limit + 1;
  for (std::string_view known : kKnownKeys) {
    const size_t d = EditDistance(key, known);
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  return std::string(best);
}

Error DecodeConfig(const std::string& content, Config* c, std::vector<std::string>* warnings) {
  std::vector<KeyAt> keys;
  if (Error e = ScanYaml(content, &keys)) return e;
  if (Error e = DuplicateKeys(keys)) return e;
  if (warnings != nullptr) {
    for (const KeyAt& k : keys) {
      if (std::ranges::find(kKnownKeys, std::string_view(k.name)) != std::end(kKnownKeys)) {
        continue;
      }
      std::string line = "line " + std::to_string(k.line) + ": unknown key " +
                         EscapeForLog(k.name) + " is ignored";
      if (std::string near = ClosestKey(k.name); !near.empty()) {
        line += " (did you mean " + near + "?)";
      }
      warnings->push_back(std::move(line));
    }
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (doc.IsNull() || !doc.IsDefined()) return {};
  Decoder d;
  if (!doc.IsMap()) {
    d.Mismatch(doc, "config.Config");
    return d.Result();
  }
  try {
    d.Text(doc, "access_key", &c->AccessKey);
    d.Text(doc, "secret_key", &c->SecretKey);
    d.Int(doc, "bmc_timeout", &c->BMCTimeout);
    d.Text(doc, "cert_file", &c->CertificateFile);
    d.Text(doc, "key_file", &c->KeyFile);
    d.Text(doc, "ca_cert_file", &c->CACertificateFile);
    d.Text(doc, "vardel_api_host", &c->VardelAPIHost);
    d.Int(doc, "vardel_api_timeout", &c->VardelAPITimeout);
    d.Text(doc, "netinstall_api_host", &c->NetInstallAPI);
    d.Int(doc, "netinstall_api_timeout", &c->NetInstallAPITimeout);
    d.Text(doc, "netinstall_api_token", &c->NetInstallAPIToken);
    d.Networks(doc, "vnc_allowed_networks", &c->VNCAllowedNetworks);
    d.Text(doc, "metrics_listen", &c->MetricsListen);
    d.Int(doc, "metrics_max_connections", &c->MetricsMaxConnections);
    d.Int(doc, "api_max_connections", &c->APIMaxConnections);
    d.Int(doc, "api_handler_threads", &c->APIHandlerThreads);
    d.Text(doc, "redfish_auth", &c->RedfishAuth);
    d.Text(doc, "vardel_api_ca_file", &c->VardelAPICAFile);
    d.Text(doc, "bmc_ca_file", &c->BMCCAFile);
    d.Int(doc, "health_interval", &c->HealthInterval);
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + e.msg);
  }
  return d.Result();
}

Error Config::Reload() {
  Warnings.clear();
  Result<std::string> content = ReadFile(fname);
  if (content.err) return content.err;
  Error err = DecodeConfig(content.value, this, &Warnings);
  if (BMCTimeout == 0) BMCTimeout = 30;
  if (VardelAPITimeout == 0) VardelAPITimeout = 10;
  if (NetInstallAPITimeout == 0) NetInstallAPITimeout = 10;
  if (RedfishAuth.empty()) RedfishAuth = "basic";
  if (err) return err;
  for (auto [key, value] :
       {std::pair{"bmc_timeout", BMCTimeout}, std::pair{"vardel_api_timeout", VardelAPITimeout},
        std::pair{"netinstall_api_timeout", NetInstallAPITimeout}}) {
    if (Error e = CheckTimeout(key, value)) return e;
  }
  if (HealthInterval < 0 || HealthInterval > kMaxHealthIntervalSeconds) {
    return Error("health_interval must be 0 (off) or 1 to " +
                 std::to_string(kMaxHealthIntervalSeconds) + " seconds, not " +
                 std::to_string(HealthInterval));
  }
  return {};
}

bool IpNetwork::Contains(const std::array<unsigned char, 16>& ip) const {
  const int whole = prefix / 8;
  for (int i = 0; i < whole; ++i) {
    if (ip[i] != address[i]) return false;
  }
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - prefix % 8));
  return (ip[whole] & mask) == (address[whole] & mask);
}

std::optional<IpNetwork> ParseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string ip(text.substr(0, slash));
  IpNetwork net;
  int max_prefix = 128;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    net.address[10] = net.address[11] = 0xff;
    std::memcpy(&net.address[12], &v4, 4);
    max_prefix = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), net.address.data()) != 1) {
    return std::nullopt;
  }
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    prefix = std::stoi(std::string(digits));
    if (prefix > max_prefix) return std::nullopt;
  }
  net.prefix = prefix + (128 - max_prefix);
  return net;
}

std::vector<std::string> Problems(const Config& c) {
  std::vector<std::string> out;
  for (auto [key, value] :
       {std::pair{"vardel_api_host", &c.VardelAPIHost}, std::pair{"access_key", &c.AccessKey},
        std::pair{"secret_key", &c.SecretKey}}) {
    if (value->empty()) out.push_back(std::string(key) + " is empty: it is required");
  }
  if (!c.CACertificateFile.empty() && (c.CertificateFile.empty() || c.KeyFile.empty())) {
    out.push_back("ca_cert_file (or -ca) " + c.CACertificateFile +
                  " needs cert_file and key_file (or -cert and -key): client certificates are "
                  "checked only when the API serves TLS");
  }
  for (auto [key, path] : {std::pair{"ca_cert_file", &c.CACertificateFile},
                           std::pair{"vardel_api_ca_file", &c.VardelAPICAFile},
                           std::pair{"bmc_ca_file", &c.BMCCAFile}}) {
    std::string why;
    if (!path->empty() && !Readable(*path, &why)) {
      out.push_back(std::string(key) + " " + *path + " cannot be read: " + why);
    }
  }
  return out;
}

Config NewConfig(const std::string& path) {
  Config c;
  c.fname = path;
  return c;
}

std::vector<std::string> ReadableSecretWarnings(const Config& c) {
  std::vector<std::string> out;
  for (auto [what, path] :
       {std::pair{"Config file", &c.fname}, std::pair{"TLS key file", &c.KeyFile}}) {
    struct stat st {};
    if (path->empty() || ::stat(path->c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(std::string(what) + " " + *path + " is readable by every local user (mode " +
                  mode + "), and it holds secrets: chmod o-r " + *path);
  }
  return out;
}

}  // namespace vardel::config
