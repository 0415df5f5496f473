// The Redfish client against BMCs as rude as real ones: the simulator's quirks served in
// process (sessions, busy, connection caps), the client's waits on a stepped clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bmc/redfish_client.h"
#include "bmc_sim_core.h"
#include "bmc_sim_server.h"
#include "redfish_clock_util.h"
#include "redfish_test_util.h"
#include "sim_bmc_farm.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using fleetsim::BmcCounters;
using fleetsim::BmcQuirks;
using fleetsim::SimBmc;
using redfish_test::HasLogLine;
using redfish_test::LogCapture;
using vardel::testing::PollUntil;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "fleet-sim-bmc";

class RudeBmcTest : public SimBmcFarmTest {
 protected:
  // A simulated BMC with these quirks, and a client of it.
  std::unique_ptr<RedfishClient> Serve(const BmcQuirks& quirks, RedfishAuth auth,
                                       std::shared_ptr<SimBmc>* bmc, int64_t timeout = 5) {
    fleetsim::BmcInventory inventory;
    inventory.serial = "RUDE" + std::to_string(++served_);
    *bmc = std::make_shared<SimBmc>(kUser, kPassword, inventory, fleetsim::BmcFaults{}, quirks);
    auto [url, err] = farm_->Serve(*bmc);
    EXPECT_FALSE(err) << err.message();
    auto client = NewRedfishClient(url, kUser, kPassword, timeout);
    client->SetAuth(auth);
    client->SetClock(&clock_);
    return client;
  }

  // The read of the system, the clock stepped through whatever the client waits.
  Result<Json> GetSystem(RedfishClient& client) {
    auto [res, err] = redfish_test::SendStepped(client, clock_, "GET", "/redfish/v1/Systems/1");
    if (err) return {Json(), err};
    return DecodeResponse(res);
  }

  ManualWaitClock clock_;

  int served_ = 0;
};

BmcQuirks Sessions() {
  BmcQuirks q;
  q.sessions = true;
  return q;
}

// The session life cycle: one login reused, one new login after the BMC dropped the session,
// the session ended at close, at the agent's stop and when the client goes; a refused login
// fails the reading once, without a storm of logins.
TEST_F(RudeBmcTest, SessionLifeCycle) {
  struct Case {
    const char* name;
    BmcQuirks quirks;
    RedfishAuth auth;
    int reads;
    bool drop_sessions_midway;  // the BMC forgets its sessions after the first read
    int reads_ok;               // readings that succeed
    int64_t sessions_made;      // logins the BMC saw succeed
    int64_t basic_requests;     // requests with Basic authentication
    int64_t logins_refused;     // 503 answers to logins
    const char* end;            // "close", "stop", "destroy": how the client ends
  };
  BmcQuirks no_basic;
  no_basic.no_basic = true;
  BmcQuirks full = Sessions();
  full.max_sessions = 0;
  const std::vector<Case> cases = {
      {"session: one login for every read", Sessions(), RedfishAuth::kSession, 3, false, 3, 1, 0, 0,
       "close"},
      {"session: dropped by the BMC, one new login", Sessions(), RedfishAuth::kSession, 3, true, 3,
       2, 0, 0, "close"},
      {"session: ended at the agent's stop", Sessions(), RedfishAuth::kSession, 2, false, 2, 1, 0,
       0, "stop"},
      {"session: ended when the client goes", Sessions(), RedfishAuth::kSession, 2, false, 2, 1, 0,
       0, "destroy"},
      {"auto: the root offers sessions", no_basic, RedfishAuth::kAuto, 2, false, 2, 1, 0, 0,
       "close"},
      {"auto: no SessionService, Basic", BmcQuirks{}, RedfishAuth::kAuto, 2, false, 2, 0, 2, 0,
       "close"},
      {"basic: a BMC without Basic refuses", no_basic, RedfishAuth::kBasic, 2, false, 0, 0, 0, 0,
       "close"},
      // The first reading fails on the full table; the second is not sent at all.
      {"session: login answered 503", full, RedfishAuth::kSession, 2, false, 0, 0, 0, 1, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SimBmc> bmc;
    auto client = Serve(c.quirks, c.auth, &bmc);
    int ok = 0;
    for (int i = 0; i < c.reads; ++i) {
      auto [system, err] = GetSystem(*client);
      if (!err && system.value("PowerState", "") == "On") ++ok;
      if (i == 0 && c.drop_sessions_midway) bmc->ForgetSessions();
    }
    EXPECT_EQ(ok, c.reads_ok);
    BmcCounters seen = bmc->Counters();
    EXPECT_EQ(seen.sessions_made, c.sessions_made);
    EXPECT_EQ(seen.basic_requests, c.basic_requests);
    EXPECT_EQ(seen.logins_refused, c.logins_refused);
    EXPECT_LE(seen.sessions_max_open, 1);
    EXPECT_EQ(client->HasSession(), c.sessions_made > 0);

    const std::string end = c.end;
    if (end == "close") {
      (void)client->Close();
    } else if (end == "stop") {
      EXPECT_EQ(EndAllRedfishSessions(std::chrono::seconds(5)), c.sessions_made > 0 ? 1u : 0u);
    } else {
      client.reset();
    }
    EXPECT_TRUE(
        PollUntil([&] { return bmc->Counters().sessions_open == 0; }, std::chrono::seconds(5)));
    if (c.sessions_made > 0 && !c.drop_sessions_midway) {
      EXPECT_EQ(bmc->Counters().sessions_deleted, 1);
    }
  }
}

// A closed client that is still used logs in for the reading and ends that session again.
TEST_F(RudeBmcTest, ClosedClientEndsTheSessionOfALateReading) {
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(Sessions(), RedfishAuth::kSession, &bmc);
  ASSERT_FALSE(GetSystem(*client).err);
  (void)client->Close();
  ASSERT_FALSE(GetSystem(*client).err);
  EXPECT_TRUE(
      PollUntil([&] { return bmc->Counters().sessions_deleted == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(bmc->Counters().sessions_open, 0);
  EXPECT_FALSE(client->HasSession());
}

// However many reads are asked at once, one BMC sees at most two connections from the agent,
// so a BMC that refuses a third serves every one of them.
TEST_F(RudeBmcTest, AtMostTwoConnectionsToOneBmc) {
  BmcQuirks capped;
  capped.conn_cap = true;
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(capped, RedfishAuth::kBasic, &bmc, 10);
  constexpr int kReads = 12;
  std::vector<std::future<Result<net::HttpResponse>>> answers;
  for (int i = 0; i < kReads; ++i) {
    auto done = std::make_shared<std::promise<Result<net::HttpResponse>>>();
    answers.push_back(done->get_future());
    client->GetAsync("/Systems/1", [done](Result<net::HttpResponse> r) { done->set_value(r); });
  }
  int ok = 0;
  for (auto& a : answers) {
    Result<net::HttpResponse> r = a.get();
    if (!r.err && r.value.status == 200) ++ok;
  }
  EXPECT_EQ(ok, kReads);
  BmcCounters seen = bmc->Counters();
  EXPECT_EQ(seen.connections_refused, 0);
  EXPECT_LE(seen.connections_max_open, 2);
}

// A busy BMC (every second request 503, the delay only in the body) is read through one more
// try; an action it refuses with 503 is not sent again.
TEST_F(RudeBmcTest, BusyBmcIsAskedOnceMoreForReadsOnly) {
  BmcQuirks busy;
  busy.busy = true;
  busy.busy_every = 2;
  std::shared_ptr<SimBmc> bmc;
  auto client = Serve(busy, RedfishAuth::kBasic, &bmc);
  // Request 1 answered, request 2 busy and its retry (3) answered.
  ASSERT_FALSE(GetSystem(*client).err);
  auto [system, err] = GetSystem(*client);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(bmc->Counters().answered_503, 1);
  EXPECT_EQ(bmc->Counters().requests, 3);

  // Request 4 is a reset, answered 503: no second reset, and the BMC rests.
  const OrderedJson restart = {{"ResetType", "ForceRestart"}};
  auto [reset, reset_err] = redfish_test::SendStepped(
      *client, clock_, "POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", &restart);
  ASSERT_FALSE(reset_err);
  EXPECT_EQ(reset.status, 503);
  EXPECT_EQ(bmc->Counters().requests, 4);
  EXPECT_TRUE(bmc->ResetLog().empty());
  auto [late, late_err] = GetSystem(*client);
  EXPECT_NE(late_err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
      << late_err.message();
  EXPECT_EQ(bmc->Counters().requests, 4);
}

// After a 503 the BMC rests (5 s here): a scan's client asks it nothing meanwhile, a client
// that carries one API order waits the rest out when its time-out holds it, so the order's
// next step is sent instead of failing.
TEST_F(RudeBmcTest, OnlyAnOrderWaitsOutTheRestOfABusyBmc) {
  struct Case {
    const char* name;
    bool order;
    int64_t timeout;
    bool want_read;
  };
  const Case cases[] = {
      {"scan: not asked again", false, 10, false},
      {"order: waits the rest out", true, 10, true},
      {"order whose time-out ends within the rest: not asked again", true, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmcQuirks busy;
    busy.busy = true;
    busy.busy_every = 2;  // the reset, second of the three requests, is answered 503
    std::shared_ptr<SimBmc> bmc;
    auto client = Serve(busy, RedfishAuth::kBasic, &bmc, c.timeout);
    if (c.order) client->ServeOneOrder();
    ASSERT_FALSE(GetSystem(*client).err);
    const OrderedJson on = {{"ResetType", "On"}};
    auto [reset, reset_err] = redfish_test::SendStepped(
        *client, clock_, "POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", &on);
    ASSERT_FALSE(reset_err);
    ASSERT_EQ(reset.status, 503);
    const auto started = clock_.Now();
    auto [system, err] = GetSystem(*client);
    const auto waited = clock_.Now() - started;
    if (c.want_read) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_GE(waited, kBusyPauseMin);
      EXPECT_LT(waited, kBusyPauseMin + std::chrono::milliseconds(100));
      EXPECT_EQ(bmc->Counters().requests, 3);
    } else {
      EXPECT_NE(err.message().find("answered 503 (busy) a moment ago"), std::string::npos)
          << err.message();
      EXPECT_EQ(waited, std::chrono::milliseconds(0));
      EXPECT_EQ(bmc->Counters().requests, 2);
    }
  }
}

}  // namespace
}  // namespace vardel::bmc
