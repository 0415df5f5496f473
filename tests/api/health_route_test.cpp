// POST /api/health: a BMC's health and event log read now, as an order; the handler called
// without sockets, with a driver double built per request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "api/server.h"
#include "base/json.h"
#include "config/config.h"
#include "support/null_bmc.h"

namespace vardel::api {
namespace {

// Answers the health reading and the event log as scripted, at once.
class HealthBMC : public vardel::testing::NullBMC {
 public:
  Result<bmc::HealthReport> health;
  Result<bmc::EventLogReport> log;
  bmc::LogWatermarks marks_seen{{"not", {}}};
  bool closed = false;
  void CollectHealthAsync(HealthDone done) override { done(health); }
  void CollectEventLogAsync(bmc::LogWatermarks marks, EventLogDone done) override {
    marks_seen = std::move(marks);
    done(log);
  }
  Error Close() override {
    closed = true;
    return {};
  }
};

Result<bmc::HealthReport> GoodHealth() {
  bmc::HealthReport r;
  r.system.rollup = bmc::HealthLevel::kWarning;
  bmc::SensorReading t;
  t.kind = bmc::SensorKind::kTemperature;
  t.id = "CPU1";
  t.reading = 64;
  t.unit = "Cel";
  r.sensors.push_back(t);
  bmc::SensorReading null_fan;
  null_fan.kind = bmc::SensorKind::kFan;
  null_fan.id = "Fan1";
  r.sensors.push_back(null_fan);
  r.requests = 3;
  return {std::move(r), {}};
}

Result<bmc::EventLogReport> GoodLog(int entries) {
  bmc::EventLogReport r;
  for (int i = 0; i < entries; ++i) {
    r.new_entries.push_back({"sel", std::to_string(i), "2027-01-04T10:00:00Z",
                             i % 2 == 0 ? bmc::HealthLevel::kCritical : bmc::HealthLevel::kOk, "M",
                             "m"});
  }
  r.requests = 2;
  return {std::move(r), {}};
}

class HealthRouteTest : public ::testing::Test {
 protected:
  HealthRouteTest() {
    cfg.BMCTimeout = 7;
    server.Config = &cfg;
    server.NewBMCManager = [this](const std::string& address, const std::string& user,
                                  const std::string& password, const std::string&, int64_t) {
      built_for = address + " " + user + " " + password;
      return bmc;
    };
  }
  net::ServerResponse Call(const std::string& body) {
    net::ServerRequest req;
    req.method = "POST";
    req.path = req.target = "/api/health";
    req.body = body;
    net::ServerResponse res;
    server.GetServerHealth(req, res);
    while (res.continue_on_pool) std::exchange(res.continue_on_pool, nullptr)(res);
    return res;
  }

  config::Config cfg;
  Server server;
  std::shared_ptr<HealthBMC> bmc = std::make_shared<HealthBMC>();
  std::string built_for;
};

TEST_F(HealthRouteTest, AnswersTheReadingsAndTheNewestEntries) {
  bmc->health = GoodHealth();
  bmc->log = GoodLog(60);
  net::ServerResponse res =
      Call(R"({"bmc_address":"https://10.0.0.5","bmc_username":"root","bmc_password":"pw"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(built_for, "https://10.0.0.5 root pw");
  EXPECT_TRUE(bmc->marks_seen.empty());  // the whole log, from no watermark
  EXPECT_TRUE(bmc->closed);
  auto [doc, err] = JsonParse(res.body);
  ASSERT_FALSE(err) << res.body;
  EXPECT_EQ(doc["health"]["system"]["rollup"], "warning");
  ASSERT_EQ(doc["health"]["sensors"].size(), 2u);
  EXPECT_EQ(doc["health"]["sensors"][0]["reading"], 64);
  EXPECT_FALSE(doc["health"]["sensors"][1].contains("reading"));  // null stays absent
  const Json& log = doc["event_log"];
  EXPECT_EQ(log["entries_by_severity"]["critical"], 30);
  EXPECT_EQ(log["entries_by_severity"]["ok"], 30);
  ASSERT_EQ(log["newest"].size(), 50u);
  EXPECT_EQ(log["newest"][0]["id"], "10");
  EXPECT_EQ(log["newest"][49]["id"], "59");
}

// One reading failing still answers the other; both failing is the route's error; a body
// that is not the record is refused before any driver is built.
TEST_F(HealthRouteTest, FailuresAndBadBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool health_fails, log_fails;
    int status;
    std::string part;
    bool built;
  };
  const Case cases[] = {
      {"log fails", R"({"bmc_address":"https://10.0.0.5"})", false, true, 200,
       "\"event_log_error\": \"no log service\"", true},
      {"health fails", R"({"bmc_address":"https://10.0.0.5"})", true, false, 200,
       "\"health_error\": \"timed out\"", true},
      {"both fail", R"({"bmc_address":"https://10.0.0.5"})", true, true, 400,
       "Collect server health got error: timed out", true},
      {"not JSON", "not json", false, false, 400, "Invalid request parameter", false},
      {"wrong type", R"({"bmc_address":5})", false, false, 400, "Invalid request parameter", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    built_for.clear();
    bmc->health = c.health_fails
                      ? Result<bmc::HealthReport>{{}, Error::Of(ErrorKind::kTimeout, "timed out")}
                      : GoodHealth();
    bmc->log = c.log_fails ? Result<bmc::EventLogReport>{{}, Error("no log service")} : GoodLog(2);
    net::ServerResponse res = Call(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.part), std::string::npos) << res.body;
    EXPECT_EQ(!built_for.empty(), c.built);
  }
}

}  // namespace
}  // namespace vardel::api
