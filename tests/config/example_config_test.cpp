// The example configuration shipped with the package (packaging/config.yaml, installed as
// /etc/vardel-agent/config.yaml and config.yaml.example): it must load through the real
// loader, name every key the record has, show each key's default, and explain each key.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/test_util.h"

namespace vardel::config {
namespace {

using vardel::testing::TempDir;

const std::string kExample = VARDEL_SOURCE_DIR "/packaging/config.yaml";

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::vector<std::string> Fields(const Config& c) {
  return {c.AccessKey,
          c.SecretKey,
          std::to_string(c.BMCTimeout),
          c.CertificateFile,
          c.KeyFile,
          c.CACertificateFile,
          c.VardelAPIHost,
          std::to_string(c.VardelAPITimeout),
          c.NetInstallAPI,
          std::to_string(c.NetInstallAPITimeout),
          c.NetInstallAPIToken,
          Joined(c.VNCAllowedNetworks),
          c.MetricsListen,
          std::to_string(c.MetricsMaxConnections),
          std::to_string(c.APIMaxConnections),
          std::to_string(c.APIHandlerThreads),
          c.RedfishAuth,
          c.VardelAPICAFile,
          c.BMCCAFile,
          std::to_string(c.HealthInterval)};
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The record as an empty file leaves it: every default applied.
std::vector<std::string> Defaults() {
  TempDir dir;
  Config c = NewConfig(dir.WriteFile("empty.yaml", ""));
  EXPECT_FALSE(c.Reload());
  return Fields(c);
}

TEST(ExampleConfigTest, SetsEveryFieldToItsDefault) {
  Config c = NewConfig(kExample);
  // Values the file must overwrite: a key missing from it leaves one of these behind.
  c.AccessKey = c.SecretKey = c.CertificateFile = c.KeyFile = c.CACertificateFile =
      c.VardelAPIHost = c.NetInstallAPI = c.NetInstallAPIToken = c.MetricsListen =
      c.RedfishAuth = c.VardelAPICAFile = c.BMCCAFile = "not in the example";
  c.BMCTimeout = c.VardelAPITimeout = c.NetInstallAPITimeout = -1;
  c.VNCAllowedNetworks = {"192.0.2.0/24"};
  c.APIMaxConnections = c.APIHandlerThreads = c.MetricsMaxConnections = -1;
  c.HealthInterval = 1;
  Error err = c.Reload();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Fields(c), Defaults());
  // Every key it holds is one the loader knows (no "unknown key" warning for any of them).
  EXPECT_EQ(c.Warnings, std::vector<std::string>{});
}

TEST(ExampleConfigTest, EveryKeyIsReadAndExplained) {
  const std::vector<std::string> lines = Lines(kExample);
  ASSERT_FALSE(lines.empty()) << kExample;
  const std::vector<std::string> defaults = Defaults();
  const std::regex key_line("([a-z_]+): .*");
  std::set<size_t> covered;
  int keys = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (lines[i].empty() || lines[i][0] == '#') continue;
    ASSERT_TRUE(std::regex_match(lines[i], m, key_line)) << "not a key line: " << lines[i];
    const std::string key = m[1];
    SCOPED_TRACE(key);
    ++keys;
    EXPECT_TRUE(i > 0 && lines[i - 1].rfind("# ", 0) == 0) << "no comment above the key";

    // The key with another value must change exactly one field: a misspelt key, which
    // the loader ignores, changes none.
    // A list of networks takes one network; every other key takes 7.
    const bool networks = key == "vnc_allowed_networks";
    const std::string value = networks ? "10.7.0.0/16" : "7";
    std::ostringstream changed;
    for (size_t j = 0; j < lines.size(); ++j) {
      changed << (j == i ? key + ": " + (networks ? "[" + value + "]" : value) : lines[j]) << "\n";
    }
    TempDir dir;
    Config c = NewConfig(dir.WriteFile("config.yaml", changed.str()));
    Error err = c.Reload();
    ASSERT_FALSE(err) << err.message();
    const std::vector<std::string> got = Fields(c);
    std::vector<size_t> differ;
    for (size_t f = 0; f < got.size(); ++f) {
      if (got[f] != defaults[f]) differ.push_back(f);
    }
    ASSERT_EQ(differ.size(), 1u) << "fields changed by this key: " << differ.size();
    EXPECT_EQ(got[differ[0]], value);
    EXPECT_TRUE(covered.insert(differ[0]).second) << "a second key for the same field";
  }
  EXPECT_EQ(covered.size(), defaults.size()) << "keys found: " << keys;
}

}  // namespace
}  // namespace vardel::config
