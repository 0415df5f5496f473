/*
 * Checks how YAML text becomes a Config, and which errors and warnings come with it. Most tests
 * write a file into a temporary folder, name it to NewConfig and call Reload; others hand the text
 * straight to DecodeConfig, or try the helpers ParseNetwork, Problems and ClosestKey alone.
 * Loading works on the Config in place, so several tests first put in marker values such as "keep"
 * to tell a field left alone from one overwritten. Error texts are mostly compared word for word,
 * so a change of wording in the loader has to be made here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vardel::config {
namespace {

using vardel::testing::TempDir;

// A flat copy of the compared settings, so that a case can state them all in one brace list and
// compare with one ==. The lists are positional: eight texts, then the BMC, control-plane and
// install-service time-outs. Swapping two of the same type still compiles, so a new field must go
// to the same place here, in Fields, in PrintTo and in the cases.
struct Loaded {
  std::string access_key, secret_key, cert, key, ca, api_host, ni_host, ni_token;
  int64_t bmc_timeout, api_timeout, ni_timeout;
  bool operator==(const Loaded&) const = default;
};

Loaded Fields(const Config& c) {
  return {c.AccessKey,         c.SecretKey,        c.CertificateFile,     c.KeyFile,
          c.CACertificateFile, c.VardelAPIHost,    c.NetInstallAPI,       c.NetInstallAPIToken,
          c.BMCTimeout,        c.VardelAPITimeout, c.NetInstallAPITimeout};
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Loaded. Without it the failure would show raw bytes.
void PrintTo(const Loaded& l, std::ostream* os) {
  *os << "{" << l.access_key << "," << l.secret_key << "," << l.cert << "," << l.key << "," << l.ca
      << "," << l.api_host << "," << l.ni_host << "," << l.ni_token << "," << l.bmc_timeout << ","
      << l.api_timeout << "," << l.ni_timeout << "}";
}

// What a readable file without any of these keys gives: the time-outs are filled in, the texts
// stay empty.
const Loaded kDefaults{"", "", "", "", "", "", "", "", 30, 10, 10};

// want holds for failing loads too, since an error does not mean that nothing was stored.
struct Case {
  const char* name;
  std::string yaml;
  Loaded want;
  std::string err;  // "" for no error
};

TEST(ConfigTest, Reload) {
  // Three outcomes of a bad file are told apart. An out-of-range number is stored and reported: -3
  // stays beside the defaults 10 and 10. A value of the wrong type is skipped and the rest loaded:
  // "abc" leaves the control-plane time-out at its default 10 while the install-service one
  // becomes 3. A syntax error loads nothing, not even the sound access_key line before it, yet the
  // defaults are still filled in. Conversion goes one way only: a plain 12345 is accepted as a
  // text, a quoted "5" is refused as a number.
  const Case cases[] = {
      {"empty file", "", kDefaults, ""},
      {"comments only", "# nothing\n", kDefaults, ""},
      {"every key",
       "access_key: AK\n"
       "secret_key: SK\n"
       "bmc_timeout: 5\n"
       "cert_file: /etc/a.crt\n"
       "key_file: /etc/a.key\n"
       "ca_cert_file: /etc/ca.crt\n"
       "vardel_api_host: api.example.com:8443\n"
       "vardel_api_timeout: 7\n"
       "netinstall_api_host: https://ni.example.com\n"
       "netinstall_api_timeout: 9\n"
       "netinstall_api_token: tok\n",
       {"AK", "SK", "/etc/a.crt", "/etc/a.key", "/etc/ca.crt", "api.example.com:8443",
        "https://ni.example.com", "tok", 5, 7, 9},
       ""},
      {"zero time-outs get defaults",
       "bmc_timeout: 0\nvardel_api_timeout: 0\nnetinstall_api_timeout: 0\n", kDefaults, ""},
      // A negative time-out would mean none at all, a huge one as good as none.
      {"negative refused",
       "bmc_timeout: -3\n",
       {"", "", "", "", "", "", "", "", -3, 10, 10},
       "bmc_timeout -3 is out of range: give whole seconds from 1 to 3600, or 0 for the default"},
      {"negative control-plane time-out refused",
       "vardel_api_timeout: -1\n",
       {"", "", "", "", "", "", "", "", 30, -1, 10},
       "vardel_api_timeout -1 is out of range: give whole seconds from 1 to 3600, or 0 for the "
       "default"},
      {"absurd install-service time-out refused",
       "netinstall_api_timeout: 9223372036854775807\n",
       {"", "", "", "", "", "", "", "", 30, 10, INT64_MAX},
       "netinstall_api_timeout 9223372036854775807 is out of range: give whole seconds from 1 to "
       "3600, or 0 for the default"},
      {"one past the longest refused",
       "bmc_timeout: 3601\n",
       {"", "", "", "", "", "", "", "", 3601, 10, 10},
       "bmc_timeout 3601 is out of range: give whole seconds from 1 to 3600, or 0 for the default"},
      {"the longest accepted",
       "bmc_timeout: 3600\nvardel_api_timeout: 1\n",
       {"", "", "", "", "", "", "", "", 3600, 1, 10},
       ""},
      {"numbers and words as texts",
       "access_key: 12345\nsecret_key: true\n",
       {"12345", "true", "", "", "", "", "", "", 30, 10, 10},
       ""},
      {"other case and unknown keys ignored",
       "Access_Key: AK\nACCESS_KEY: AK2\nbmc_Timeout: 4\nextra: [1, 2]\n", kDefaults, ""},
      {"wrong type reported, the rest loaded",
       "access_key: AK\nvardel_api_timeout: abc\nnetinstall_api_timeout: 3\n",
       {"AK", "", "", "", "", "", "", "", 30, 10, 3},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"every wrong value listed",
       "bmc_timeout: \"5\"\naccess_key: [a]\nnetinstall_api_timeout: 1.5\nkey_file: k\n",
       {"", "", "", "k", "", "", "", "", 30, 10, 10},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `5` into int64\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!float `1.5` into int64"},
      {"not a mapping", "- a\n- b\n", kDefaults,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"syntax error", "access_key: AK\nsecret_key: [unclosed\n", kDefaults, "*"},
      // A quoted text left open must not swallow the rest of the file as its value.
      {"unterminated quote and unclosed flow sequence", "access_key: \"AK\nsecret_key: [a, b\n",
       kDefaults, "yaml: line 1: while scanning a quoted scalar: found unexpected end of stream"},
      {"unterminated single quote", "bmc_timeout: 5\naccess_key: 'AK\n", kDefaults,
       "yaml: line 2: while scanning a quoted scalar: found unexpected end of stream"},
      {"too deep", "access_key: " + std::string(100, '[') + std::string(100, ']') + "\n", kDefaults,
       "yaml: line 1: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = NewConfig(dir.WriteFile("config.yaml", c.yaml));
    Error err = cfg.Reload();
    EXPECT_EQ(Fields(cfg), c.want);
    // The star leaves the parser's wording open: there must be an error, and rfind with position 0
    // asks only that it begins with "yaml: line ".
    if (c.err == "*") {
      EXPECT_TRUE(err);
      EXPECT_EQ(err.message().rfind("yaml: line ", 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.err);
      // Checked apart from the text, because an error with an empty message would pass the
      // comparison above.
      EXPECT_EQ(static_cast<bool>(err), !c.err.empty());
    }
  }
}

// The health sweep's period: absent is the default, 0 turns the sweep off, and a negative
// or longer-than-a-day period stops the agent rather than sweeping at a guess.
TEST(ConfigTest, HealthInterval) {
  struct HealthCase {
    std::string yaml;
    int64_t want;
    std::string err;
  };
  // Unlike the time-outs, 0 is a value of its own here and must not turn into the default 300;
  // only an absent or unreadable value does. 86400 is the last accepted period, and 86401 is
  // stored as given although it is refused.
  const HealthCase cases[] = {
      {"", 300, ""},
      {"health_interval: 0\n", 0, ""},
      {"health_interval: 60\n", 60, ""},
      {"health_interval: 86400\n", 86400, ""},
      {"health_interval: 86401\n", 86401,
       "health_interval must be 0 (off) or 1 to 86400 seconds, not 86401"},
      {"health_interval: -5\n", -5, "health_interval must be 0 (off) or 1 to 86400 seconds, not -5"},
      {"health_interval: soon\n", 300,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `soon` into int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    Config cfg = NewConfig(dir.WriteFile("config.yaml", c.yaml));
    EXPECT_EQ(cfg.Reload().message(), c.err);
    EXPECT_EQ(cfg.HealthInterval, c.want);
    // The streamed part is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(cfg.Warnings.empty()) << cfg.Warnings.front();
  }
}

// A file that cannot be read differs from an empty one: not even the defaults are filled in, so
// the time-outs stay 0. A folder can be opened but not read, which is why its error begins with
// "read" and not "open".
TEST(ConfigTest, ReadErrorChangesNothing) {
  TempDir dir;
  const std::string missing = dir.File("missing.yaml");
  Config cfg = NewConfig(missing);
  cfg.AccessKey = "kept";
  Error err = cfg.Reload();
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(cfg.AccessKey, "kept");
  EXPECT_EQ(cfg.BMCTimeout, 0);
  EXPECT_EQ(cfg.VardelAPITimeout, 0);
  EXPECT_EQ(cfg.NetInstallAPITimeout, 0);

  Config on_dir = NewConfig(dir.path());
  EXPECT_EQ(on_dir.Reload().message(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(on_dir.BMCTimeout, 0);
}

// What -c names is read with a bound on size and time, whatever kind of file it is.
TEST(ConfigTest, ReadIsBounded) {
  TempDir dir;
  // One "#", 1048574 times "x" and a newline make exactly 1048576 bytes, the most that is
  // accepted. The second file adds one newline and is refused at 1048577.
  const std::string big_comment = "#" + std::string((1 << 20) - 2, 'x') + "\n";
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string err;  // "" for no error
  };
  // /dev/zero never ends and reports no useful size, so the bound has to be kept on the bytes
  // actually read.
  const Case cases[] = {
      {dir.WriteFile("just.yaml", big_comment), ""},
      {dir.WriteFile("over.yaml", big_comment + "\n"),
       "read " + dir.File("over.yaml") + ": larger than 1048576 bytes, not a configuration file"},
      {"/dev/zero", "read /dev/zero: larger than 1048576 bytes, not a configuration file"},
      // Without a writer a FIFO reads as empty at once rather than waiting for one.
      {fifo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg = NewConfig(c.path);
    EXPECT_EQ(cfg.Reload().message(), c.err);
  }
}

// Defaults replace only a zero time-out: the 12 set beforehand survives a file that does not name
// the key, where a 0 would become 30.
TEST(ConfigTest, AbsentKeysKeepEarlierValues) {
  TempDir dir;
  Config cfg = NewConfig(dir.WriteFile("c.yaml", "secret_key: new\n"));
  cfg.AccessKey = "earlier";
  cfg.BMCTimeout = 12;
  EXPECT_FALSE(cfg.Reload());
  EXPECT_EQ(cfg.AccessKey, "earlier");
  EXPECT_EQ(cfg.SecretKey, "new");
  EXPECT_EQ(cfg.BMCTimeout, 12);
}

TEST(ConfigTest, DefaultPathIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  dir.WriteFile("config.yaml", "access_key: from-cwd\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Config cfg = NewConfig("config.yaml");
  Error err = cfg.Reload();
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked and before later tests run.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(cfg.AccessKey, "from-cwd");
}

// The relay's extra networks: a list of CIDRs or single addresses; anything else stops the
// load, since a typo there would silently leave a console unreachable or open.
TEST(ConfigTest, VncAllowedNetworks) {
  // The list is seeded with "keep", so a want of "keep" means the refused value left the old list
  // alone, while the empty list in the file must really clear it.
  struct NetCase {
    const char* yaml;
    std::vector<std::string> want;
    std::string err;  // part of the error, "" for none
  } cases[] = {
      {"vnc_allowed_networks: [\"127.0.0.0/8\", \"::1\", \"fd00::/8\", 10.0.0.5]\n",
       {"127.0.0.0/8", "::1", "fd00::/8", "10.0.0.5"},
       ""},
      {"vnc_allowed_networks:\n  - 169.254.0.0/16\n", {"169.254.0.0/16"}, ""},
      {"vnc_allowed_networks: []\n", {}, ""},
      {"vnc_allowed_networks: [\"127.0.0.0/33\"]\n", {"keep"}, "line 1: vnc_allowed_networks: "},
      {"vnc_allowed_networks: [\"::/129\"]\n", {"keep"}, "is not a network"},
      {"vnc_allowed_networks: [\"bmc.example.com/24\"]\n", {"keep"}, "is not a network"},
      {"vnc_allowed_networks: [\"10.0.0.0/\"]\n", {"keep"}, "is not a network"},
      {"vnc_allowed_networks: 10.0.0.0/8\n", {"keep"}, "cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    cfg.VNCAllowedNetworks = {"keep"};
    Error err = DecodeConfig(c.yaml, &cfg);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.err), std::string::npos) << err.message();
    }
    EXPECT_EQ(cfg.VNCAllowedNetworks, c.want);
  }
  // Matching: the prefix decides, IPv4 networks hold IPv4 addresses only.
  auto ip = [](const char* text) { return ParseNetwork(text)->address; };
  // The results are dereferenced unchecked, so the texts here must be networks that ParseNetwork
  // accepts.
  EXPECT_TRUE(ParseNetwork("10.1.0.0/16")->Contains(ip("10.1.255.3")));
  EXPECT_FALSE(ParseNetwork("10.1.0.0/16")->Contains(ip("10.2.0.1")));
  EXPECT_TRUE(ParseNetwork("10.1.2.3/31")->Contains(ip("10.1.2.2")));
  EXPECT_FALSE(ParseNetwork("10.1.2.3/31")->Contains(ip("10.1.2.4")));
  EXPECT_TRUE(ParseNetwork("0.0.0.0/0")->Contains(ip("203.0.113.9")));
  // A prefix of length 0 compares no bits, so only the address family can keep the IPv6 address
  // out.
  EXPECT_FALSE(ParseNetwork("0.0.0.0/0")->Contains(ip("2001:db8::1")));
  // Ten bits reach into the second byte: fe80 to febf share them, and fec0 is the first to differ.
  EXPECT_TRUE(ParseNetwork("fe80::/10")->Contains(ip("febf::1")));
  EXPECT_FALSE(ParseNetwork("fe80::/10")->Contains(ip("fec0::1")));
}

}  // namespace
}  // namespace vardel::config

namespace vardel::config {
namespace {

// What a file is refused for, or warned about, with the line and key named.
TEST(ConfigTest, ChecksOfTheKeys) {
  struct Case {
    std::string yaml;
    std::string error;                  // a part of DecodeConfig's error; empty: none
    std::vector<std::string> warnings;  // exactly these
  };
  // A misspelt key only warns and the load succeeds, whereas a repeated key refuses the file. The
  // error's leading line number is that of the second use, and the text names both. Warnings are
  // compared as a whole list, so their order counts.
  const Case cases[] = {
      {"access_key: a\nsecret_kye: b\n",
       "",
       {"line 2: unknown key secret_kye is ignored (did you mean secret_key?)"}},
      {"bmc_timout: 5\nvardel_api_hots: h\n",
       "",
       {"line 1: unknown key bmc_timout is ignored (did you mean bmc_timeout?)",
        "line 2: unknown key vardel_api_hots is ignored (did you mean vardel_api_host?)"}},
      // Nothing near: no guess.
      {"colour: blue\n", "", {"line 1: unknown key colour is ignored"}},
      // Keys of a nested value are not top-level keys.
      {"vnc_allowed_networks:\n  - 10.0.0.0/8\nredfish_auth: basic\n", "", {}},
      {"access_key: a\nsecret_key: b\naccess_key: c\n",
       "yaml: line 3: key access_key is given twice, on lines 1 and 3",
       {}},
      {"bmc_timeout: 5\nvnc_allowed_networks: [10.0.0.0/8]\nbmc_timeout: 6\n",
       "key bmc_timeout is given twice, on lines 1 and 3",
       {}},
      {"vardel_api_ca_file: /etc/ca.pem\nbmc_ca_file: /etc/bmc.pem\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    cfg.AccessKey = "before";
    std::vector<std::string> warnings;
    Error err = DecodeConfig(c.yaml, &cfg, &warnings);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(cfg.AccessKey, "before");  // a refused file changes nothing
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ConfigTest, ProblemsOfALoadedConfiguration) {
  TempDir dir("vardel-config");
  // The content is no certificate, and Problems must still accept it: only whether the file can be
  // read is checked.
  const std::string readable = dir.WriteFile("ca.pem", "x");
  // The smallest configuration without problems. Each case changes its own copy, so no change
  // reaches the next case; the time-outs left at 0 are not reported.
  Config good;
  good.AccessKey = "ak";
  good.SecretKey = "sk";
  good.VardelAPIHost = "api:443";
  struct Case {
    std::string name;
    std::function<void(Config*)> change;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"usable", [](Config*) {}, {}},
      {"every required key empty",
       [](Config* c) { *c = Config(); },
       {"vardel_api_host is empty: it is required", "access_key is empty: it is required",
        "secret_key is empty: it is required"}},
      {"client CA without the API's certificate",
       [&](Config* c) { c->CACertificateFile = readable; },
       {"ca_cert_file (or -ca) " + readable +
        " needs cert_file and key_file (or -cert and -key): client certificates are checked "
        "only when the API serves TLS"}},
      {"client CA with the certificate and key",
       [&](Config* c) {
         // The test creates neither c.pem nor k.pem, and no problem is expected: for this pair
         // only the names have to be set, while a CA file is opened for reading.
         c->CACertificateFile = readable;
         c->CertificateFile = "c.pem";
         c->KeyFile = "k.pem";
       },
       {}},
      {"CA files that cannot be read",
       [&](Config* c) {
         c->VardelAPICAFile = dir.File("none.pem");
         c->BMCCAFile = readable;
       },
       {"vardel_api_ca_file " + dir.File("none.pem") +
        " cannot be read: no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = good;
    c.change(&cfg);
    EXPECT_EQ(Problems(cfg), c.problems);
  }
}

// Letter case does not count for the suggestion, though the loader itself ignores a key in other
// case. Two swapped letters or one left out are near enough; a word unlike any key gives an empty
// text, which becomes the warning without a guess.
TEST(ConfigTest, ClosestKey) {
  EXPECT_EQ(ClosestKey("secret_kye"), "secret_key");
  EXPECT_EQ(ClosestKey("SECRET_KEY"), "secret_key");
  EXPECT_EQ(ClosestKey("metrics"), "");
  EXPECT_EQ(ClosestKey("netinstall_api_tokn"), "netinstall_api_token");
}

}  // namespace
}  // namespace vardel::config
