// -H: one BMC's health, sensors and event log read once, printed as JSON; the exit status
// says whether both readings succeeded.

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "command/bmc_diagnostics.h"
#include "support/null_bmc.h"

namespace vardel::command {
namespace {

class HealthBMC : public testing::NullBMC {
 public:
  std::optional<Result<bmc::HealthReport>> health;  // none: the default (unsupported)
  std::optional<Result<bmc::EventLogReport>> log;
  void CollectHealthAsync(HealthDone done) override {
    if (!health) return NullBMC::CollectHealthAsync(std::move(done));
    done(*health);
  }
  void CollectEventLogAsync(bmc::LogWatermarks marks, EventLogDone done) override {
    if (!log) return NullBMC::CollectEventLogAsync(std::move(marks), std::move(done));
    done(*log);
  }
};

TEST(HealthCommandTest, PrintsTheReadingsAndFailsWhenOneFails) {
  bmc::HealthReport report;
  report.system.health = bmc::HealthLevel::kCritical;
  bmc::PowerSupplyHealth psu;
  psu.id = "PSU1";
  psu.health = bmc::HealthLevel::kCritical;
  report.power_supplies.push_back(psu);
  bmc::EventLogReport log;
  log.new_entries.push_back({"sel", "7", "", bmc::HealthLevel::kCritical, "", "PSU lost"});

  struct Case {
    const char* name;
    std::optional<Result<bmc::HealthReport>> health;
    std::optional<Result<bmc::EventLogReport>> log;
    bool ok;
    // Looked for as substrings, tabs included: three tabs before "health" also match a deeper
    // indentation, but not a shallower one.
    std::vector<std::string> lines;  // each printed
  };
  const Case cases[] = {
      {"both read",
       Result<bmc::HealthReport>{report, {}},
       Result<bmc::EventLogReport>{log, {}},
       true,
       {"\t\t\t\"health\": \"critical\"", "\t\t\t\t\"message\": \"PSU lost\""}},
      {"health fails",
       Result<bmc::HealthReport>{{}, Error::Of(ErrorKind::kTimeout, "timed out")},
       Result<bmc::EventLogReport>{log, {}},
       false,
       {"\t\"health_error\": \"timed out\"", "Collect server health got error: timed out"}},
      {"a driver without health",
       std::nullopt,
       std::nullopt,
       false,
       {"Collect server health got error: ", "Collect server event log got error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = std::make_shared<HealthBMC>();
    driver->health = c.health;
    driver->log = c.log;
    std::ostringstream out;
    std::string built;
    // The factory keeps what it was called with in built, and out receives the printed text. The 5
    // must come back as the factory's last argument, which the trailing "|5" below checks.
    DiagnosticEnv env{[&](const std::string& a, const std::string& u, const std::string& p,
                          const std::string& m, int64_t t) {
                        built = a + "|" + u + "|" + p + "|" + m + "|" + std::to_string(t);
                        return driver;
                      },
                      &out, 5};
    // One failed reading is enough for false: in the second case the log is still read well. The
    // last case looks only for the two error prefixes, as the text after them is NullBMC's own.
    EXPECT_EQ(collectBMCHealth("10.0.0.5", "admin", "pw", "IPMI", env), c.ok);
    EXPECT_EQ(built, "10.0.0.5|admin|pw|IPMI|5");
    for (const std::string& line : c.lines) {
      EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
    }
  }
}

}  // namespace
}  // namespace vardel::command
