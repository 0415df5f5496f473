/*
 * Runs the BMC diagnostic commands without hardware and compares the exact text they print. The
 * first cases pass a DiagnosticEnv whose factory returns a ScriptedBMC and whose stream is a
 * string buffer, so a case can set the driver's answer and inspect the factory's arguments. The
 * last fixture enters through Dispatch and goes down to the IPMI driver, with only the ipmitool
 * program replaced.
 */
#include "command/bmc_diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "bmc/ipmi_manager.h"
#include "command/dispatch.h"
#include "support/fake_ipmitool.h"
#include "support/null_bmc.h"

namespace vardel::command {
namespace {

// A driver whose answers the test sets; everything else is unused here.
class ScriptedBMC : public testing::NullBMC {
 public:
  // Left untouched, `full` and `basic` hold a null record and no error; the broken-contract case
  // below relies on that.
  Result<std::unique_ptr<bmc::ServerInfo>> full;
  Result<std::unique_ptr<bmc::ServerInfo>> basic;
  Result<std::string> vnc;
  std::string vnc_password_seen;

  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerBasicInfo() override {
    // A unique_ptr can only be moved, so a scripted record serves one call and a second call would
    // get null.
    return {std::move(basic.value), basic.err};
  }
  Result<std::unique_ptr<bmc::ServerInfo>> CollectServerInfo() override {
    return {std::move(full.value), full.err};
  }
  Result<std::string> UpdateVNCPassword(const std::string& password) override {
    vnc_password_seen = password;
    return vnc;
  }
};

struct Harness {
  std::shared_ptr<ScriptedBMC> bmc = std::make_shared<ScriptedBMC>();
  std::ostringstream out;
  std::vector<std::string> factory_calls;
  DiagnosticEnv env() {
    return {[this](const std::string& a, const std::string& u, const std::string& p,
                   const std::string& m, int64_t t) {
              factory_calls.push_back(a + "|" + u + "|" + p + "|" + m + "|" + std::to_string(t));
              return bmc;
            },
            &out};
  }
};

// Holds &, < and > to exercise escaping and leaves several fields unset to show how empty ones are
// printed.
std::unique_ptr<bmc::ServerInfo> SampleInfo() {
  auto info = std::make_unique<bmc::ServerInfo>();
  info->Manufacturer = "Acme & Sons";
  info->Model = "R1";
  info->SerialNumber = "SN<1>";
  info->PowerState = "On";
  info->TotalCores = 8;
  info->Processors = {{"Intel", "Xeon", 8, 16, "", ""}};
  return info;
}

const char kSampleJson[] =
    "{\n"
    "\t\"manufacturer\": \"Acme \\u0026 Sons\",\n"
    "\t\"model\": \"R1\",\n"
    "\t\"serialNumber\": \"SN\\u003c1\\u003e\",\n"
    "\t\"uuid\": \"\",\n"
    "\t\"biosVersion\": \"\",\n"
    "\t\"powerState\": \"On\",\n"
    "\t\"memorySizeGiB\": 0,\n"
    "\t\"totalCores\": 8,\n"
    "\t\"totalThreads\": 0,\n"
    "\t\"processors\": [\n"
    "\t\t{\n"
    "\t\t\t\"manufacturer\": \"Intel\",\n"
    "\t\t\t\"model\": \"Xeon\",\n"
    "\t\t\t\"cores\": 8,\n"
    "\t\t\t\"threads\": 16\n"
    "\t\t}\n"
    "\t]\n"
    "}\n";

TEST(BMCDiagnosticsTest, CollectPrintsTabIndentedInventoryOrTheError) {
  {
    Harness h;
    h.bmc->full.value = SampleInfo();
    collectBMCInfo("10.0.0.5", "admin", "pw", "default", h.env());
    EXPECT_EQ(h.out.str(), kSampleJson);
    EXPECT_EQ(h.factory_calls, std::vector<std::string>{"10.0.0.5|admin|pw|default|30"});
  }
  {
    Harness h;
    // Only `basic` is filled, so the inventory appears only if the power command asks for the
    // basic info; `full` would give it a null record.
    h.bmc->basic.value = SampleInfo();
    collectBMCPowerInfo("10.0.0.5", "admin", "pw", "gooxin", h.env());
    EXPECT_EQ(h.out.str(), kSampleJson);
    EXPECT_EQ(h.factory_calls, std::vector<std::string>{"10.0.0.5|admin|pw|gooxin|30"});
  }
  {
    Harness h;
    h.bmc->full.err = Error("connection refused");
    collectBMCInfo("a", "u", "p", "m", h.env());
    EXPECT_EQ(h.out.str(), "Collect server info got error: connection refused\n");
  }
  {
    Harness h;
    h.bmc->basic.err = Error("exit status 1");
    collectBMCPowerInfo("a", "u", "p", "m", h.env());
    EXPECT_EQ(h.out.str(), "Collect server power info got error: exit status 1\n");
  }
  {
    // A driver that breaks the contract (no record, no error) still gets a clear answer.
    Harness h;
    collectBMCInfo("a", "u", "p", "m", h.env());
    EXPECT_EQ(h.out.str(), "Collect server info got error: no inventory returned\n");
  }
}

TEST(BMCDiagnosticsTest, MissingCredentialsNeverBuildADriver) {
  // Either half missing is enough to refuse, and so are both.
  const std::pair<std::string, std::string> cases[] = {{"", "p"}, {"u", ""}, {"", ""}};
  for (const auto& [user, pass] : cases) {
    Harness h;
    collectBMCInfo("a", user, pass, "m", h.env());
    collectBMCPowerInfo("a", user, pass, "m", h.env());
    updateVNCPassword("a", user, pass, "m", "vnc", h.env());
    EXPECT_EQ(h.out.str(),
              "Require username or password\nRequire username or password\n"
              "Require username or password\n");
    // The check comes before the factory, so no driver is created with half a login.
    EXPECT_TRUE(h.factory_calls.empty());
  }
}

TEST(BMCDiagnosticsTest, VNCAnswerRendering) {
  // One object around 100000 nested arrays, 200006 characters in all.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Only a JSON object is laid out again, with sorted keys and tabs; arrays, scalars, plain text
  // and a cut-off object come back as they are. Numbers pass through a double:
  // 12345678901234567890 is printed as 12345678901234567000, and exponents appear at 1e21 and 1e-7
  // but not at 0.000001.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {" {\"b\": 1, \"a\": {\"z\": [1, \"x\"], \"y\": \"<&>\"}} ",
       "{\n\t\"a\": {\n\t\t\"y\": \"\\u003c\\u0026\\u003e\",\n\t\t\"z\": [\n\t\t\t1,\n\t\t\t\"x\"\n"
       "\t\t]\n\t},\n\t\"b\": 1\n}"},
      {"[1,2]", "[1,2]"},
      {"OK", "OK"},
      {"", ""},
      {"null", "null"},
      {"\"text\"", "\"text\""},
      {"{\"a\":", "{\"a\":"},
      // Numbers print as doubles do.
      {"{\"n\": 12345678901234567890, \"f\": 1.0, \"e\": 1e21, \"s\": 0.0000001, "
       "\"t\": [1.5, -250000, 0.000001]}",
       "{\n\t\"e\": 1e+21,\n\t\"f\": 1,\n\t\"n\": 12345678901234567000,\n\t\"s\": 1e-7,"
       "\n\t\"t\": [\n\t\t1.5,\n\t\t-250000,\n\t\t0.000001\n\t]\n}"},
      // Too deep to decode: printed as received, nothing overflows.
      {deep, deep},
  };
  for (const auto& [answer, printed] : cases) {
    SCOPED_TRACE(answer);
    // The renderer is checked alone first, then through the command, which adds the heading and
    // the final newline.
    EXPECT_EQ(RenderVNCAnswer(answer), printed);
    Harness h;
    h.bmc->vnc.value = answer;
    updateVNCPassword("a", "u", "p", "m", "new-vnc", h.env());
    EXPECT_EQ(h.out.str(), "Update VNC password success:\n" + printed + "\n");
    EXPECT_EQ(h.bmc->vnc_password_seen, "new-vnc");
  }
  Harness h;
  h.bmc->vnc.err = Error("status 401");
  updateVNCPassword("a", "u", "p", "m", "new-vnc", h.env());
  EXPECT_EQ(h.out.str(), "Update VNC password got error: status 401\n");
}

// The command line down to the tool: options, dispatch, diagnostics, factory choice and the
// IPMI driver, with the fake ipmitool in place of the real one.
class IPMICommandLineTest : public ::testing::Test {
 protected:
  // Runs one command line and returns its console text. The operations refer to `env`, and `env`
  // to the local stream, so none of them may be used after Run returns. The error stream must stay
  // empty, so a command line that ends in the usage listing cannot be run through here.
  std::string Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    DiagnosticEnv env{[this](const std::string& a, const std::string& u, const std::string& p,
                             const std::string& m, int64_t t) -> bmc::BMCManagerPtr {
                        factory_timeouts.push_back(t);
                        // Builds the IPMI manager for any manufacturer, with the fake's path as
                        // the program to run.
                        return bmc::createIPMIManager(a, u, p, m, t, {tool.path()});
                      },
                      &out};
    Operations ops = DefaultOperations();
    ops.collectBMCInfo = [&](auto& a, auto& u, auto& p, auto& m) {
      return collectBMCInfo(a, u, p, m, env);
    };
    ops.collectBMCPowerInfo = [&](auto& a, auto& u, auto& p, auto& m) {
      return collectBMCPowerInfo(a, u, p, m, env);
    };
    ops.updateVNCPassword = [&](auto& a, auto& u, auto& p, auto& m, auto& vs) {
      return updateVNCPassword(a, u, p, m, vs, env);
    };
    status = Dispatch(args, "agent", ops, out, err);
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  testing::FakeIpmitool tool;
  std::vector<int64_t> factory_timeouts;
  int status = -1;  // of the last Run
};

TEST_F(IPMICommandLineTest, PowerInfo) {
  tool.Answer("fru",
              "FRU Device Description : Builtin FRU Device (ID 0)\n"
              " Product Manufacturer  : Gooxin\n"
              " Product Name          : GX-2U\n"
              " Product Serial        : GX0001\n");
  tool.Answer("mc_guid", "System GUID  : 0123-abcd\nTimestamp : 01/01/1970\n");
  tool.Answer("power_status", "Chassis Power is on\n");
  EXPECT_EQ(Run({"-I", "-M", "ipmi", "-A", "https://127.0.0.1:443", "-U", "root", "-P", "pw"}),
            "vardel-agent collect BMC power info\n"
            "{\n"
            "\t\"manufacturer\": \"Gooxin\",\n"
            "\t\"model\": \"GX-2U\",\n"
            "\t\"serialNumber\": \"GX0001\",\n"
            "\t\"uuid\": \"0123-abcd\",\n"
            "\t\"biosVersion\": \"\",\n"
            "\t\"powerState\": \"On\",\n"
            "\t\"memorySizeGiB\": 0,\n"
            "\t\"totalCores\": 0,\n"
            "\t\"totalThreads\": 0\n"
            "}\n");
  // The driver asks for these three and nothing more, in this order.
  EXPECT_EQ(tool.Keys(), (std::vector<std::string>{"fru", "mc_guid", "power_status"}));
  EXPECT_EQ(tool.Calls().at(0).args.at(1), "127.0.0.1");
  EXPECT_EQ(factory_timeouts, std::vector<int64_t>{30});
}

TEST_F(IPMICommandLineTest, FullInfoFailure) {
  tool.Answer("fru", "", 1);
  EXPECT_EQ(Run({"-C", "-M", "GOOXIN", "-A", "192.0.2.10", "-U", "root", "-P", "pw"}),
            "vardel-agent collect BMC info\nCollect server info got error: exit status 1\n");
  // A failed first query ends the collection, so the later ones are not tried.
  EXPECT_EQ(tool.Keys(), std::vector<std::string>{"fru"});
}

TEST_F(IPMICommandLineTest, VNCPasswordIsNotSupported) {
  EXPECT_EQ(Run({"-V", "-M", "ipmi", "-A", "192.0.2.10", "-U", "root", "-P", "pw", "-vs", "x"}),
            "vardel-agent set VNC password\nUpdate VNC password got error: Feature not support\n");
  // The refusal comes from the driver itself, without running the tool.
  EXPECT_TRUE(tool.Calls().empty());
}

}  // namespace
}  // namespace vardel::command
