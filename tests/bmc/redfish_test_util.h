#pragma once

// Shared by the Redfish driver tests: a driver aimed at the scriptable HTTPS peer, a short
// text form of the requests it sent, and a capture of the log lines.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bmc/redfish_manager.h"
#include "support/fake_http_server.h"
#include "support/log_lines.h"

namespace vardel::bmc::redfish_test {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cr3t-Pa55";

inline std::unique_ptr<RedfishManager> MakeDriver(const std::string& url,
                                                  const std::string& self_id = "1",
                                                  int64_t timeout_seconds = 5) {
  return std::make_unique<RedfishManager>(NewRedfishClient(url, kUser, kPassword, timeout_seconds),
                                          "default",
                                          std::make_unique<GeneralPathGenerator>(self_id));
}

// A system resource of the fixtures with what orders read first: the reset action of
// /redfish/v1/Systems/1 and the manager that holds the console.
inline std::string Orderable(const std::string& system = "{}") {
  Json body = Json::parse(system, nullptr, false);
  if (!body.is_object()) return system;
  body["Actions"]["#ComputerSystem.Reset"]["target"] =
      "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
  body["Links"]["ManagedBy"] = Json::array({{{"@odata.id", "/redfish/v1/Managers/1"}}});
  return body.dump();
}

// "METHOD path", then " if-match=TAG" when sent, then "Target/Mode" of a boot override PATCH
// ("?" for a member left out) or the reset type of a reset POST. Of any request record with
// method, path, body and Header(name): the scripted peer's and the simulator's.
template <class Request>
std::string Summary(const Request& r) {
  std::string s = r.method + " " + r.path;
  if (std::string tag = r.Header("If-Match"); !tag.empty()) s += " if-match=" + tag;
  if (r.body.empty()) return s;
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("Boot")) {
    s += " " + body["Boot"].value("BootSourceOverrideTarget", "?") + "/" +
         body["Boot"].value("BootSourceOverrideMode", "?");
  } else if (body.is_object() && body.contains("ResetType")) {
    s += " " + body.value("ResetType", "?");
  }
  return s;
}

inline std::vector<std::string> Summaries(const testing::FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(Summary(r));
  return out;
}

// A JSON answer; 204 and 205 always go without a body, as HTTP wants.
inline testing::ScriptedAnswer Answer(int status, const std::string& etag = "",
                                      const std::string& body = "{}") {
  auto a = testing::ScriptedAnswer::Json(status, status == 204 || status == 205 ? "" : body);
  if (!etag.empty()) a.headers.emplace_back("ETag", etag);
  return a;
}

// A BMC that keeps what it is sent: GET `path` answers `before` until `path` was PATCHed,
// then 200 with the "Boot" of the last PATCH (and `before`'s ETag). Read-backs follow
// accepted PATCHes only, so the last one is the one the BMC took.
inline void KeepsBootOverride(testing::FakeHttpServer& server, const std::string& path,
                              testing::ScriptedAnswer before) {
  server.SetResponder("GET", path, [&server, path, before](const testing::RecordedRequest&) {
    auto patches = server.Requests("PATCH", path);
    if (patches.empty()) return before;
    Json sent = Json::parse(patches.back().body, nullptr, false);
    Json kept = Json::object();
    if (sent.is_object() && sent.contains("Boot")) kept["Boot"] = sent["Boot"];
    auto a = testing::ScriptedAnswer::Json(200, kept.dump());
    for (const auto& [name, value] : before.headers) {
      if (name == "ETag") a.headers.emplace_back(name, value);
    }
    return a;
  });
}

using vardel::testing::HasLogLine;
using vardel::testing::LogCapture;

}  // namespace vardel::bmc::redfish_test
