#pragma once

// One BMC's Redfish service: its base address, credentials and the HTTP settings (fixed
// headers, the BMC cipher list, the driver's time-out) of every request. Requests travel on
// the process-wide BMC event loop (BmcHttpLoop), whose connection cache keeps this BMC's
// keep-alive connection: the blocking senders wait for their answer, the ...Async ones call
// back on the loop's thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/http_loop.h"

namespace vardel::bmc {

// Typed reads of a decoded JSON object. A missing member or one of another JSON type reads
// as "" or 0; numbers are truncated toward zero (and clamped to the 64-bit range).
std::string MapGetGeneric(const Json& object, std::string_view key);
int64_t MapGetInt(const Json& object, std::string_view key);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class RedfishClient {
 public:
  RedfishClient(std::string address, std::string username, std::string password,
                int64_t timeout_seconds);
  ~RedfishClient();
  RedfishClient(const RedfishClient&) = delete;
  RedfishClient& operator=(const RedfishClient&) = delete;

  std::string Address;  // scheme://host[:port], one trailing "/" removed
  std::string Username;
  std::string Password;
  std::chrono::seconds Timeout;

  // GET of "/redfish/v1" + path.
  Result<HttpResponse> Get(std::string_view path);
  // GET of the path as given ("/redfish/v1/Systems", "@odata.id" links).
  Result<HttpResponse> GetRawPath(std::string_view path);
  Result<HttpResponse> Post(std::string_view path, const OrderedJson& body);
  Result<HttpResponse> Patch(std::string_view path, const OrderedJson& body);
  // Extra headers go after the fixed ones, each under its canonical name.
  Result<HttpResponse> PatchWithHeaders(std::string_view path, const OrderedJson& body,
                                        const std::map<std::string, std::string>& headers);
  // The connection cache is shared by every BMC and keeps one idle connection per client;
  // the connections of a client that is gone are the first to be closed and expire anyway.
  // Never fails.
  Error Close();

  // The same requests without waiting: `done` runs on the event loop's thread and must not
  // block (in particular, it must not call a blocking sender).
  using Done = HttpLoop::Done;
  void GetAsync(std::string_view path, Done done);
  void GetRawPathAsync(std::string_view path, Done done);
  void requestAsync(std::string_view method, std::string_view full_path, const OrderedJson* body,
                    const std::map<std::string, std::string>& headers, Done done);

  // Request building, exposed for tests.
  Result<HttpResponse> request(std::string_view method, std::string_view full_path,
                               const OrderedJson* body,
                               const std::map<std::string, std::string>& headers);
  HeaderList generateHeader() const;
  std::string generateHttpBasicHeader() const;
  static std::string getRedfishPath(std::string_view path);
  std::string getURL(std::string_view path) const;
  // Host part of Address without port, or "" when it cannot be told (HTTP client default).
  std::string getHost() const;
  // Holds the settings every request is sent with.
  HttpClient& getClient();

 private:
  HttpRequest buildRequest(std::string_view method, std::string_view full_path,
                           const OrderedJson* body,
                           const std::map<std::string, std::string>& headers) const;

  std::once_flag client_once_;
  std::unique_ptr<HttpClient> client_;
};

std::unique_ptr<RedfishClient> NewRedfishClient(const std::string& address,
                                                const std::string& username,
                                                const std::string& password,
                                                int64_t timeout_seconds);

// Answers larger than this are refused: Redfish resources are small JSON documents.
inline constexpr size_t kRedfishMaxBodyBytes = size_t{16} * 1024 * 1024;

// What a decoded answer may hold: a real resource has a few hundred values, and at some 100
// bytes each the bound keeps one answer under about 7 MB once decoded, however it is built.
inline constexpr JsonLimits kRedfishJsonLimits{kMaxJsonDepth, 65536};

// Status 200 and a JSON object body, or an error ("Request Error: %d" for another status).
Result<Json> DecodeResponse(const HttpResponse& response);

}  // namespace vardel::bmc
