// The health store: what a sweep and a power reading leave of a server, the event log's
// counts, critical entries and watermarks, and the log lines a change of health gives.

#include "worker/health_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "worker/physical_servers_manager.h"

namespace vardel::worker {
namespace {

using bmc::HealthLevel;
using std::chrono::milliseconds;

bmc::LogEntry Entry(int id, HealthLevel severity) {
  return {"/redfish/v1/Systems/1/LogServices/SEL",
          std::to_string(id),
          "2026-12-0" + std::to_string(1 + id % 9) + "T10:00:00Z",
          severity,
          "Msg" + std::to_string(id),
          "text " + std::to_string(id)};
}

Result<bmc::EventLogReport> Log(std::vector<bmc::LogEntry> entries, std::string mark,
                                bool reset = false, uint64_t dropped = 0) {
  bmc::EventLogReport r;
  r.new_entries = std::move(entries);
  r.marks["/sel"].last_id = std::move(mark);
  r.reset_seen = reset;
  r.dropped = dropped;
  r.requests = 1;
  return {std::move(r), {}};
}

Result<bmc::HealthReport> Report(std::optional<HealthLevel> rollup) {
  bmc::HealthReport r;
  r.system.rollup = rollup;
  r.requests = 4;
  return {std::move(r), {}};
}

TEST(HealthStoreTest, EventLogCountsKeepsTheNewestCriticalAndMovesTheMarks) {
  HealthStore store;
  store.SetServers({"a"});
  // 20 critical entries and some others in two sweeps; a failed read in between.
  std::vector<bmc::LogEntry> first;
  for (int i = 0; i < 12; ++i) first.push_back(Entry(i, HealthLevel::kCritical));
  first.push_back(Entry(100, HealthLevel::kOk));
  first.push_back(Entry(101, HealthLevel::kWarning));
  first.push_back(Entry(102, HealthLevel::kUnknown));
  store.RecordSweep("a", Report(HealthLevel::kOk), Log(first, "m1"), milliseconds(40));
  EXPECT_EQ(store.Marks("a").at("/sel").last_id, "m1");

  store.RecordSweep("a", Report(HealthLevel::kOk), {{}, Error::Of(ErrorKind::kTimeout, "slow")},
                    milliseconds(40));
  EXPECT_EQ(store.Marks("a").at("/sel").last_id, "m1");  // read again from there next time
  EXPECT_EQ(store.Get("a")->last_failure, "timeout");
  EXPECT_EQ(store.Get("a")->last_error, "event log: slow");

  std::vector<bmc::LogEntry> second;
  for (int i = 12; i < 20; ++i) second.push_back(Entry(i, HealthLevel::kCritical));
  store.RecordSweep("a", Report(HealthLevel::kOk), Log(second, "m2", true, 7), milliseconds(40));

  auto h = store.Get("a");
  EXPECT_EQ(store.Marks("a").at("/sel").last_id, "m2");
  EXPECT_EQ(h->log_entries, (std::array<uint64_t, 4>{1, 1, 20, 1}));
  EXPECT_EQ(h->log_dropped, 7u);
  EXPECT_EQ(h->log_resets, 1u);
  ASSERT_EQ(h->critical.size(), bmc::kMaxKeptCriticalEntries);
  EXPECT_EQ(h->critical.front().id, "4");
  EXPECT_EQ(h->critical.back().id, "19");
  EXPECT_TRUE(h->last_failure.empty());
  EXPECT_EQ(h->last_requests, 5u);
}

// A change of a server's level is one line: an error line for warning or critical, an
// information line back to ok; the same level again, or a first ok, says nothing. The
// power reading's status comes before the sweep's.
TEST(HealthStoreTest, ALevelChangeIsOneLine) {
  struct Step {
    bool from_power;
    std::optional<HealthLevel> level;
    std::string want;  // "" for no line
  };
  const Step steps[] = {
      {false, HealthLevel::kOk, ""},
      {false, HealthLevel::kOk, ""},
      {true, HealthLevel::kCritical, "E:Physical server a health is critical (was ok)"},
      {true, HealthLevel::kCritical, ""},
      {false, HealthLevel::kWarning, ""},  // the power reading's stands
      {true, HealthLevel::kWarning, "E:Physical server a health is warning (was critical)"},
      {true, HealthLevel::kOk, "I:Physical server a health is ok (was warning)"},
      {true, HealthLevel::kUnknown, "I:Physical server a health is unknown (was ok)"},
  };
  HealthStore store;
  store.SetServers({"a"});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    vardel::testing::LogCapture capture;
    if (s.from_power) {
      bmc::StatusHealth st;
      st.rollup = s.level;
      store.SetSystem("a", st);
    } else {
      store.RecordSweep("a", Report(s.level), Log({}, "m"), milliseconds(1));
    }
    std::vector<std::string> got;
    for (const auto& [severity, text] : vardel::testing::ParseLogLines([&] {
           std::string all;
           for (const auto& l : capture.Lines()) all += l + "\n";
           return all;
         }())) {
      if (text.find("health is") != std::string::npos)
        got.push_back(std::string(1, severity) + ":" + text);
    }
    if (s.want.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      EXPECT_EQ(got, std::vector<std::string>{s.want});
    }
  }
}

// Records follow the list: a server that leaves it leaves the store, and what ends after it
// left is dropped rather than bringing it back.
TEST(HealthStoreTest, ServersLeavingTheListLeaveTheStore) {
  HealthStore store;
  store.SetServers({"a", "b"});
  store.RecordSweep("a", Report(HealthLevel::kOk), Log({}, "m"), milliseconds(1));
  store.SetServers({"b", "c"});
  store.RecordSweep("a", Report(HealthLevel::kOk), Log({}, "m"), milliseconds(1));
  bmc::StatusHealth st;
  st.health = HealthLevel::kCritical;
  store.SetSystem("a", st);
  const HealthMap all = store.Snapshot();
  std::set<std::string> names;
  for (const auto& [name, h] : all) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(store.Get("a"), nullptr);
  EXPECT_TRUE(store.Marks("a").empty());
  EXPECT_FALSE(store.Get("c")->swept);
}

// The store's sensor table gives back every reading's values, null readings and thresholds
// as absent, and labels a sensor by its name (its id when it has none, both when the name is
// given twice in one chassis).
TEST(HealthStoreTest, SensorTableKeepsEveryReading) {
  std::vector<bmc::SensorReading> in;
  for (int i = 0; i < 6; ++i) {
    bmc::SensorReading s;
    s.kind = static_cast<bmc::SensorKind>(i % 6);
    s.chassis = i < 3 ? "System.Embedded.1" : "Enclosure.1";
    s.id = "Sensor" + std::to_string(i);
    s.name = i == 1 || i == 2 ? "Fan" : (i == 4 ? "" : "Name" + std::to_string(i));
    if (i != 3) s.reading = 20.5 + i;
    s.unit = i % 2 == 0 ? "Cel" : "RPM";
    if (i == 0) {
      s.upper_critical = 90;
      s.upper_fatal = 100.25;
      s.lower_critical = -5;
    }
    s.physical_context = i == 0 ? "CPU" : "";
    if (i != 5) s.health = static_cast<HealthLevel>(i % 4);
    s.state = i == 2 ? "StandbyOffline" : "Enabled";
    in.push_back(s);
  }
  const SensorTable table(in);
  ASSERT_EQ(table.size(), in.size());
  const char* labels[] = {"Name0", "Fan", "Fan (Sensor2)", "Name3", "Sensor4", "Name5"};
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    const SensorView v = table.View(i);
    EXPECT_EQ(v.kind, in[i].kind);
    EXPECT_EQ(v.chassis, in[i].chassis);
    EXPECT_EQ(v.label, labels[i]);
    EXPECT_EQ(v.unit, in[i].unit);
    EXPECT_EQ(v.physical_context, in[i].physical_context);
    EXPECT_EQ(v.state, in[i].state);
    EXPECT_EQ(v.reading, in[i].reading);
    EXPECT_EQ(v.upper_critical, in[i].upper_critical);
    EXPECT_EQ(v.upper_fatal, in[i].upper_fatal);
    EXPECT_EQ(v.lower_critical, in[i].lower_critical);
    EXPECT_EQ(v.health, in[i].health);
  }
  EXPECT_EQ(SensorTable(std::vector<bmc::SensorReading>{}).size(), 0u);
}

// The inventory takes the swept drives and links only where its driver listed none.
TEST(HealthStoreTest, InventoryGainsSweptDrivesAndNics) {
  ServerHealth h;
  auto r = std::make_shared<bmc::HealthReport>();
  bmc::DriveHealth d;
  d.id = "Disk.0";
  d.model = "M1";
  d.serial_number = "SN1";
  d.capacity_bytes = 960197124096;
  r->drives.push_back(d);
  bmc::NicLink n;
  n.id = "NIC.1";
  n.name = "eth0";
  n.mac_address = "aa:bb:cc:dd:ee:ff";
  n.speed_mbps = 25000;
  r->nics.push_back(n);
  h.report = r;

  bmc::ServerInfo bare;
  AddSweptHardware(&h, &bare);
  EXPECT_EQ(bare.Drives, (std::vector<bmc::DriveInfo>{{"Disk.0", "M1", "SN1", 960197124096}}));
  EXPECT_EQ(bare.Nics, (std::vector<bmc::NicInfo>{{"eth0", "aa:bb:cc:dd:ee:ff", 25000}}));

  bmc::ServerInfo own;
  own.Drives = {{"own", "", "", 1}};
  AddSweptHardware(&h, &own);
  EXPECT_EQ(own.Drives, (std::vector<bmc::DriveInfo>{{"own", "", "", 1}}));
  EXPECT_EQ(own.Nics.size(), 1u);

  bmc::ServerInfo unswept;
  AddSweptHardware(nullptr, &unswept);
  AddSweptHardware(&*std::make_unique<ServerHealth>(), &unswept);
  EXPECT_TRUE(unswept.Drives.empty());
  EXPECT_TRUE(unswept.Nics.empty());
}

}  // namespace
}  // namespace vardel::worker
