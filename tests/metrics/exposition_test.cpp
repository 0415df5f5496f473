// The exposition: valid for promtool whatever the server names hold, every per-server
// series right, and series that follow the server list.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "net/http_server.h"
#include "support/test_util.h"

namespace vardel::metrics {
namespace {

using vardel::testing::TempDir;

// Checks the text that Metrics::Render produces, along with the two helpers that sort read errors
// into causes and fit raw text into label values. The fixture drives one Metrics object through
// its recording calls and renders it; the tests then look series up through Samples or SeriesOf,
// or hand the whole text to promtool. The fixture's clock is pinned to this instant, so a
// successful reading gives exactly 1700000000 as its timestamp. Fill has to run before Render
// where a test expects the full fleet; the other fixture tests record their own data on a fresh
// object.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1700000000)};

Metrics::Clock FixedClock() {
  return [] { return kNow; };
}

// Each sample line of the exposition, "name{labels}" -> value text.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // HELP and TYPE lines start with '#' and hold no sample.
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator because a label value may hold spaces itself. This relies on
    // lines that end in the value, with no timestamp after it.
    size_t space = line.rfind(' ');
    // A series that appears twice keeps only its last value, so duplicates do not show here; that
    // is left to promtool.
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Series lines of one metric name.
std::vector<std::string> SeriesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [series, value] : Samples(text)) {
    // The brace is part of the prefix so that a name does not also match longer names that begin
    // with it. The second test catches series without labels, such as vardel_managed_servers.
    if (series.rfind(name + "{", 0) == 0 || series == name) out.push_back(series);
  }
  return out;
}

// promtool's verdict on the text ("" when it is valid), or why it could not run.
std::string Promtool(const std::string& text) {
  vardel::testing::CommandOptions options;
  options.stdin_data = text;
  options.timeout = std::chrono::seconds(60);
  auto r = vardel::testing::RunCommand("/usr/bin/promtool", {"check", "metrics"}, options);
  // A promtool that cannot start gives a non-empty verdict, so the test fails instead of passing
  // unchecked.
  if (!r.start_error.empty()) return "promtool did not start: " + r.start_error;
  // Any nonzero status counts, so lint findings fail the test as well as text that does not parse.
  if (r.exit_status != 0)
    return "promtool exit " + std::to_string(r.exit_status) + ": " + r.out + r.err;
  return "";
}

// The cases are whole messages, so they also pin which part of a text decides. A failed connect
// counts as refused even when the word "refused" is missing, and so does an IPMI session that
// cannot be established.
TEST(ReadCauseTest, ClassifiesTheDriversErrorTexts) {
  struct Case {
    std::string message;
    ReadCause cause;
  } cases[] = {
      {"Get \"https://10.0.0.1/redfish/v1/Systems/1\": Operation timed out after 30001 "
       "milliseconds with 0 bytes received",
       ReadCause::kTimeout},
      {"Get \"https://127.0.0.1:1/redfish/v1\": Failed to connect to 127.0.0.1 port 1 after 0 ms: "
       "Couldn't connect to server",
       ReadCause::kRefused},
      {"Get \"https://127.0.0.1:9/redfish/v1\": Connection refused", ReadCause::kRefused},
      {"Get \"https://10.0.0.1/redfish/v1\": OpenSSL SSL_connect: SSL_ERROR_SYSCALL",
       ReadCause::kTls},
      {"Get \"https://10.0.0.1/redfish/v1\": SSL certificate problem: self-signed certificate",
       ReadCause::kTls},
      {"Request Error: 500", ReadCause::kHttpStatus},
      {"Request Error: 401", ReadCause::kHttpStatus},
      {"[json.exception.parse_error.101] parse error at line 1, column 1", ReadCause::kDecode},
      {"Error: Unable to establish IPMI v2 / RMCP+ session", ReadCause::kRefused},
      {"something else entirely", ReadCause::kOther},
  };
  for (const Case& c : cases) {
    // Comparing names instead of enum values makes a mismatch print readable causes.
    EXPECT_EQ(CauseName(ClassifyReadError(c.message)), CauseName(c.cause)) << c.message;
  }
}

// The cause comes from the error's kind; an error of no kind is read from its text.
TEST(ReadCauseTest, FromTheErrorsKind) {
  struct Case {
    Error err;
    const char* cause;
  } cases[] = {
      {Error::Of(ErrorKind::kTimeout, "x"), "timeout"},
      {Error::Of(ErrorKind::kRefused, "x"), "refused"},
      {Error::Of(ErrorKind::kTls, "x"), "tls"},
      {Error::Of(ErrorKind::kAuth, "Redfish login to https://h: the BMC refused user admin"),
       "auth"},
      {Error::Of(ErrorKind::kHttpStatus, "the text says timed out, the kind does not"),
       "http_status"},
      {Error::Of(ErrorKind::kDecode, "x"), "decode"},
      {Error::Of(ErrorKind::kUnsupported, "Request Error: 404"), "other"},
      // Of no kind: a driver's wording around a cause, ipmitool's output.
      {Error("Collect power state got error: the BMC refused user admin: Invalid password"),
       "auth"},
      {Error("Error: Unable to establish IPMI v2 / RMCP+ session"), "refused"},
      {Error("something else entirely"), "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CauseName(CauseOf(c.err)), c.cause) << c.err.message();
  }
}

// Each repaired piece becomes U+FFFD, the bytes EF BF BD. A lone lead byte such as C3 at the end
// gives one, while the encoded surrogate ED A0 80 gives three, one for each byte. Text over the
// limit is cut: 300 bytes come back as kMaxLabelBytes.
TEST(LabelValueTest, KeepsValidTextAndRepairsTheRest) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"node-01", "node-01"},
      {"a\"b\\c\nd", "a\"b\\c\nd"},  // the format escapes these, not us
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {std::string(300, 'x'), std::string(kMaxLabelBytes, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(LabelValue(c.raw), c.want);
}

// A fleet with every kind of series, and names that need escaping or repair.
class ExpositionTest : public ::testing::Test {
 protected:
  ExpositionTest() : m(FixedClock()) {}

  void Fill() {
    m.SetBuildInfo("1.2.3-1", "0123456789ab");
    m.SetServers({{"plain", "dell", "https://10.0.0.1"},
                  {"quote\"d", "ipmi"},
                  {"back\\slash", "", "https://10.0.0.3"},
                  {"also-back\\slash", "", "https://10.0.0.3"},
                  {"new\nline", "Gooxin"},
                  {"bad\xFF", "nettrix"},
                  {"bad\xFE", "nettrix"},
                  {std::string(400, 'n'), "dell"}});
    m.ServerRead("plain", "On", Error());
    m.ServerRead("quote\"d", "Off", Error());
    m.ServerRead("back\\slash", "Unknown", Error("Operation timed out after 30000 milliseconds"));
    m.ServerRead("back\\slash", "Unknown", Error("Request Error: 500"));
    m.ServerRead("new\nline", "Unknown", Error("Connection refused"));
    m.ServerRead("bad\xFF", "On", Error());
    m.ServerRead("bad\xFE", "Unknown", Error("SSL connect error"));
    m.ServerRead(std::string(400, 'n'), "Unknown", Error("parse error"));
    m.CountBmcEvent("https://10.0.0.1", BmcEvent::kLogin);
    m.CountBmcEvent("https://10.0.0.1", BmcEvent::kLogin);
    m.CountBmcEvent("https://10.0.0.1", BmcEvent::kRelogin);
    m.CountBmcEvent("https://10.0.0.1", BmcEvent::kRetryConnectionLost);
    m.CountBmcEvent("https://10.0.0.3", BmcEvent::kLogin);
    m.CountBmcEvent("https://10.0.0.3", BmcEvent::kLoginFailed);
    m.CountBmcEvent("https://10.0.0.3", BmcEvent::kBusyAnswer);
    m.CountBmcEvent("https://10.0.0.3", BmcEvent::kRetryBusy);
    m.CountBmcEvent("https://10.0.0.9", BmcEvent::kLogin);  // no listed server's BMC
    m.SetInventories(
        {{"quote\"d", {"S\"N\n", "Dell\xFF", "", ""}}, {"plain", {"SN1", "Dell", "R650", "1.0"}}});
    m.SetSessionSource([] { return size_t{3}; });
    m.PowerScanDone(std::chrono::milliseconds(1500), 8, 4);
    m.InventoryScanDone(std::chrono::seconds(12), 7, 1);
    m.ControlPlaneRequest("/api/agent/power", true);
    m.ControlPlaneRequest("/api/agent/netinstall/update_status", false);
    m.RetryQueue(3, 100);
    m.RetryDropped("queue_full");
    m.InstallServicePoll("install", true);
    m.InstallServicePoll("discard", false);
    m.SetWatchdogSource([] {
      return std::vector<std::pair<std::string, std::string>>{
          {"install", "Pending"}, {"install", "Pending"}, {"discard", "Wiping \"disk\"\n\xFF"}};
    });
    auto api = m.HttpObserver("api");
    api->OnConnection(true);
    api->OnAnswer(200, std::chrono::milliseconds(3), "GET", "/health");
    api->OnAnswer(404, std::chrono::milliseconds(1), "GET", "/no\"such\npath");
    m.SignatureRefused("api");
    m.RelayOpened();
    m.RelayBytes(true, 1000);
  }

  Metrics m;
};

TEST_F(ExpositionTest, PromtoolAcceptsTheOutput) {
  Fill();
  const std::string text = m.Render();
  EXPECT_EQ(Promtool(text), "") << text;
}

TEST_F(ExpositionTest, PerServerSeriesHoldWhatTheReadingsSaid) {
  Fill();
  const auto s = Samples(m.Render());
  auto value = [&](const std::string& series) {
    auto it = s.find(series);
    return it == s.end() ? std::string("absent") : it->second;
  };
  struct Case {
    std::string series;
    std::string want;
  } cases[] = {
      {R"(vardel_server_power_on{driver="redfish",server="plain"})", "1"},
      {R"(vardel_server_power_on{driver="ipmi",server="quote\"d"})", "0"},
      // An answer that is neither On nor Off, and failed readings: no power series.
      {R"(vardel_server_power_on{driver="redfish",server="back\\slash"})", "absent"},
      {R"(vardel_bmc_last_success_timestamp_seconds{driver="redfish",server="plain"})",
       "1700000000"},
      {R"(vardel_bmc_last_success_timestamp_seconds{driver="redfish",server="back\\slash"})",
       "absent"},
      {R"(vardel_bmc_consecutive_failures{driver="redfish",server="plain"})", "0"},
      {R"(vardel_bmc_consecutive_failures{driver="redfish",server="back\\slash"})", "2"},
      {R"(vardel_bmc_consecutive_failures{driver="ipmi",server="new\nline"})", "1"},
      {R"(vardel_bmc_read_failures_total{cause="timeout",driver="redfish",server="back\\slash"})",
       "1"},
      {R"(vardel_bmc_read_failures_total{cause="http_status",driver="redfish",server="back\\slash"})",
       "1"},
      {R"(vardel_bmc_read_failures_total{cause="refused",driver="ipmi",server="new\nline"})", "1"},
      {R"(vardel_bmc_read_failures_total{cause="decode",driver="redfish",server=")" +
           std::string(kMaxLabelBytes, 'n') + R"("})",
       "1"},
      {R"(vardel_bmc_logins_total{driver="redfish",server="plain"})", "2"},
      {R"(vardel_bmc_relogins_total{driver="redfish",server="plain"})", "1"},
      // Nothing counted, no series.
      {R"(vardel_bmc_login_failures_total{driver="redfish",server="plain"})", "absent"},
      {R"(vardel_bmc_read_failures_total{cause="timeout",driver="redfish",server="plain"})",
       "absent"},
      {R"(vardel_bmc_read_retries_total{driver="redfish",reason="connection_lost",server="plain"})",
       "1"},
      // Two servers behind one BMC address: the events count for the first by name.
      {R"(vardel_bmc_logins_total{driver="redfish",server="also-back\\slash"})", "1"},
      {R"(vardel_bmc_logins_total{driver="redfish",server="back\\slash"})", "absent"},
      {R"(vardel_bmc_login_failures_total{driver="redfish",server="also-back\\slash"})", "1"},
      {R"(vardel_bmc_busy_answers_total{driver="redfish",server="also-back\\slash"})", "1"},
      {R"(vardel_bmc_read_retries_total{driver="redfish",reason="busy",server="also-back\\slash"})",
       "1"},
      {R"(vardel_bmc_sessions_open)", "3"},
      {R"(vardel_managed_servers)", "8"},
      {R"(vardel_power_scan_servers_read{result="failed"})", "4"},
      {R"(vardel_power_scan_servers_read{result="ok"})", "4"},
      {R"(vardel_control_plane_reports_sent_total{kind="power"})", "1"},
      {R"(vardel_control_plane_reports_failed_total{kind="netinstall"})", "1"},
      {R"(vardel_watchdogs{kind="install",state="Pending"})", "2"},
      {R"(vardel_http_requests_total{code="4xx",route="unmatched",server="api"})", "1"},
      {R"(vardel_http_requests_total{code="2xx",route="/health",server="api"})", "1"},
      {R"(vardel_build_info{commit="0123456789ab",version="1.2.3-1"})", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.series), c.want) << c.series;

  // Two names that differ only in bytes a label cannot hold still get a series each.
  auto bad = std::count_if(s.begin(), s.end(), [](const auto& e) {
    return e.first.rfind("vardel_bmc_consecutive_failures{driver=\"redfish\",server=\"bad", 0) == 0;
  });
  EXPECT_EQ(bad, 2);
}

TEST_F(ExpositionTest, SeriesFollowTheServerList) {
  m.SetServers({{"stays", ""}, {"goes", "", "https://10.0.0.2"}});
  m.CountBmcEvent("https://10.0.0.2", BmcEvent::kBusyAnswer);
  m.ServerRead("stays", "On", Error());
  m.ServerRead("goes", "On", Error());
  m.ServerRead("goes", "Unknown", Error("Request Error: 503"));
  m.ServerRead("goes", "On", Error());
  std::string text = m.Render();
  ASSERT_NE(text.find("server=\"goes\""), std::string::npos) << text;
  ASSERT_EQ(Samples(text)[R"(vardel_bmc_busy_answers_total{driver="redfish",server="goes"})"], "1")
      << text;

  m.SetServers({{"stays", ""}, {"comes", "ipmi"}});
  // A reading that finishes after its server left brings nothing back.
  m.ServerRead("goes", "Unknown", Error("Request Error: 503"));
  m.CountBmcEvent("https://10.0.0.2", BmcEvent::kBusyAnswer);
  text = m.Render();
  EXPECT_EQ(text.find("server=\"goes\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"(vardel_server_power_on{driver="redfish",server="stays"} 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(vardel_bmc_consecutive_failures{driver="ipmi",server="comes"} 0)"),
            std::string::npos)
      << text;
  // Neither the newcomer nor the one left has counted anything: no counter series of theirs.
  EXPECT_EQ(SeriesOf(text, "vardel_bmc_read_failures_total"), std::vector<std::string>{}) << text;
  EXPECT_EQ(SeriesOf(text, "vardel_bmc_busy_answers_total"), std::vector<std::string>{}) << text;
  EXPECT_NE(text.find("vardel_managed_servers 2"), std::string::npos) << text;

  // A server moved to another driver gets fresh series under the new label.
  m.SetServers({{"stays", "ipmi"}, {"comes", "ipmi"}});
  text = m.Render();
  EXPECT_EQ(text.find(R"(driver="redfish")"), std::string::npos) << text;
  EXPECT_EQ(SeriesOf(text, "vardel_bmc_consecutive_failures").size(), 2u) << text;
}

// Before any event, every fleet-wide counter whose label set is known is there at 0 (rate()
// and increase() see the first event; "none succeeded" is not "no series"). A server's own
// counters appear at their first count: a server has no series for what never happened.
TEST_F(ExpositionTest, FleetCountersStartAtZeroServerCountersAtTheirFirstCount) {
  m.SetServers({{"r", "dell", "https://10.0.0.1"}, {"i", "ipmi", "10.0.0.2"}});
  const std::string text = m.Render();
  const auto s = Samples(text);
  std::vector<std::string> zero;
  for (const std::string kind : {"health", "power", "server_infos", "physical_servers",
                                 "netinstall", "netdiscard", "netcreateimage"}) {
    zero.push_back(R"(vardel_control_plane_reports_sent_total{kind=")" + kind + "\"}");
    zero.push_back(R"(vardel_control_plane_reports_failed_total{kind=")" + kind + "\"}");
  }
  for (const std::string kind : {"install", "discard"}) {
    zero.push_back(R"(vardel_install_service_polls_total{kind=")" + kind + "\"}");
    zero.push_back(R"(vardel_install_service_poll_failures_total{kind=")" + kind + "\"}");
  }
  zero.push_back(R"(vardel_report_retries_dropped_total{reason="queue_full"})");
  zero.push_back(R"(vardel_report_retries_dropped_total{reason="too_many_attempts"})");
  zero.push_back(R"(vardel_signatures_refused_total{server="api"})");
  zero.push_back(R"(vardel_bmc_consecutive_failures{driver="redfish",server="r"})");
  zero.push_back(R"(vardel_bmc_consecutive_failures{driver="ipmi",server="i"})");
  for (const std::string& series : zero) {
    auto it = s.find(series);
    EXPECT_TRUE(it != s.end() && it->second == "0") << series << "\n" << text;
  }
  const std::vector<std::string> per_server = {
      "vardel_bmc_read_failures_total",  "vardel_bmc_logins_total",
      "vardel_bmc_login_failures_total", "vardel_bmc_relogins_total",
      "vardel_bmc_busy_answers_total",   "vardel_bmc_read_retries_total"};
  for (const std::string& family : per_server) {
    EXPECT_EQ(SeriesOf(text, family), std::vector<std::string>{}) << family;
    // The family itself stays described.
    EXPECT_NE(text.find("# TYPE " + family + " counter"), std::string::npos) << family;
  }

  // A first count makes its one series, at 1; the server's other causes and events stay
  // absent, and so does every series of the other server.
  m.ServerRead("i", "Unknown", Error("Connection refused"));
  m.CountBmcEvent("https://10.0.0.1", BmcEvent::kRetryBusy);
  m.CountBmcEvent("10.0.0.2", BmcEvent::kBusyAnswer);  // an IPMI BMC's first Redfish-like event
  m.ControlPlaneRequest("/api/agent/power", false);
  const std::string after_text = m.Render();
  const auto after = Samples(after_text);
  EXPECT_EQ(SeriesOf(after_text, "vardel_bmc_read_failures_total"),
            std::vector<std::string>{
                R"(vardel_bmc_read_failures_total{cause="refused",driver="ipmi",server="i"})"});
  EXPECT_EQ(after.at(R"(vardel_bmc_read_failures_total{cause="refused",driver="ipmi",server="i"})"),
            "1");
  EXPECT_EQ(SeriesOf(after_text, "vardel_bmc_read_retries_total"),
            std::vector<std::string>{
                R"(vardel_bmc_read_retries_total{driver="redfish",reason="busy",server="r"})"});
  EXPECT_EQ(SeriesOf(after_text, "vardel_bmc_busy_answers_total"),
            std::vector<std::string>{R"(vardel_bmc_busy_answers_total{driver="ipmi",server="i"})"});
  EXPECT_EQ(SeriesOf(after_text, "vardel_bmc_logins_total"), std::vector<std::string>{});
  EXPECT_EQ(after.at(R"(vardel_control_plane_reports_failed_total{kind="power"})"), "1");
  EXPECT_EQ(after.at(R"(vardel_control_plane_reports_sent_total{kind="power"})"), "0");
  EXPECT_EQ(Promtool(text), "");
  EXPECT_EQ(Promtool(after_text), "");
}

// A BMC's events follow the list: to the server whose BMC the address is now, and to the next
// server by name when the first of two behind one address leaves.
TEST_F(ExpositionTest, BmcEventsFollowTheListedAddresses) {
  const std::string a = "https://10.0.0.1", b = "https://10.0.0.2";
  auto logins = [this] {
    std::map<std::string, std::string> out;
    for (const auto& [series, value] : Samples(m.Render())) {
      if (series.starts_with("vardel_bmc_logins_total{")) out[series] = value;
    }
    return out;
  };
  auto series = [](const std::string& server) {
    return R"(vardel_bmc_logins_total{driver="redfish",server=")" + server + "\"}";
  };
  m.SetServers({{"x", "dell", a}, {"y", "dell", a}, {"z", "dell", b}});
  m.CountBmcEvent(a, BmcEvent::kLogin);
  EXPECT_EQ(logins(), (std::map<std::string, std::string>{{series("x"), "1"}}));

  // x left, so a's events go to y; z's BMC moved to another address and b is no server's.
  m.SetServers({{"y", "dell", a}, {"z", "dell", "https://10.0.0.3"}});
  m.CountBmcEvent(a, BmcEvent::kLogin);
  m.CountBmcEvent(b, BmcEvent::kLogin);
  m.CountBmcEvent("https://10.0.0.3", BmcEvent::kLogin);
  m.CountBmcEvent("https://10.0.0.3", BmcEvent::kLogin);
  EXPECT_EQ(logins(), (std::map<std::string, std::string>{{series("y"), "1"}, {series("z"), "2"}}));
}

// vardel_server_info: one series per listed server with an inventory, with its BMC's
// address from the list; it follows the list, the inventories and the address, and its
// values are bounded like the names.
TEST_F(ExpositionTest, ServerInfoFollowsListAndInventories) {
  auto infos = [&] { return SeriesOf(m.Render(), "vardel_server_info"); };
  auto series = [](const std::string& server, const std::string& address, const std::string& serial,
                   const std::string& model) {
    return R"(vardel_server_info{bios_version="2.1",bmc_address=")" + address +
           R"(",manufacturer="Dell Inc.",model=")" + model + R"(",serial=")" + serial +
           R"(",server=")" + server + "\"}";
  };
  m.SetServers({{"a", "dell", "https://10.0.0.1"}, {"b", "dell", "https://10.0.0.2"}});
  EXPECT_TRUE(infos().empty()) << "no inventory yet";

  m.SetInventories({{"a", {"SN-A", "Dell Inc.", "R650", "2.1"}},
                    {"b", {std::string(300, 's') + "\xFF", "Dell Inc.", "R6\"5\n0", "2.1"}},
                    {"unlisted", {"SN-X", "Dell Inc.", "R650", "2.1"}}});
  EXPECT_EQ(infos(),
            (std::vector<std::string>{
                series("a", "https://10.0.0.1", "SN-A", "R650"),
                series("b", "https://10.0.0.2", std::string(kMaxLabelBytes, 's'), R"(R6\"5\n0)")}));
  EXPECT_EQ(Samples(m.Render())[series("a", "https://10.0.0.1", "SN-A", "R650")], "1");

  // b leaves the list, a's BMC moves: b's series goes, a's follows the address.
  m.SetServers({{"a", "dell", "https://10.0.0.9"}});
  EXPECT_EQ(infos(), std::vector<std::string>{series("a", "https://10.0.0.9", "SN-A", "R650")});

  // A new inventory replaces the old series; a server whose inventory the agent no longer
  // holds has none.
  m.SetServers({{"a", "dell", "https://10.0.0.9"}, {"c", "dell", "https://10.0.0.3"}});
  m.SetInventories({{"a", {"SN-A", "Dell Inc.", "R660", "2.1"}}});
  EXPECT_EQ(infos(), std::vector<std::string>{series("a", "https://10.0.0.9", "SN-A", "R660")});
  m.SetInventories({});
  EXPECT_TRUE(infos().empty());
}

TEST_F(ExpositionTest, HttpRoutesAreBounded) {
  auto api = m.HttpObserver("api");
  for (int i = 0; i < 500; ++i) {
    api->OnAnswer(200, std::chrono::milliseconds(1), "GET", "/route/" + std::to_string(i));
  }
  const std::string text = m.Render();
  std::set<std::string> routes;
  // The xx delimiter is needed because the pattern contains )" itself, which would end a plain raw
  // string early.
  std::regex route_label(R"xx(route="([^"]*)")xx");
  for (const std::string& series : SeriesOf(text, "vardel_http_requests_total")) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(series, match, route_label)) << series;
    routes.insert(match[1]);
  }
  // The extra one is "other", which takes every route beyond the limit.
  EXPECT_EQ(routes.size(), Metrics::kMaxRoutes + 1);
  EXPECT_TRUE(routes.count("other"));
  // Each path was answered once, so "other" holds the remainder; a limit of 100 would leave 400
  // there.
  EXPECT_EQ(Samples(text)[R"(vardel_http_requests_total{code="2xx",route="other",server="api"})"],
            std::to_string(500 - Metrics::kMaxRoutes));
}

TEST(ProcessMetricsTest, DescribeThisProcess) {
  Metrics m;
  const auto s = Samples(m.Render());
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // Stops here if a name is missing, since at() below would throw.
    ASSERT_TRUE(s.count(name)) << name;
  }
  EXPECT_GT(std::stod(s.at("process_resident_memory_bytes")), 1e6);
  EXPECT_GT(std::stod(s.at("process_open_fds")), 2);
  const double start = std::stod(s.at("process_start_time_seconds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Allows a second for rounding. Together with the lower bound of one year ago, this catches a
  // start time that is not counted from the Unix epoch, such as seconds since boot.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600.0 * 365);
}

}  // namespace
}  // namespace vardel::metrics
