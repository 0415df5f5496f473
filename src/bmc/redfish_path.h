#pragma once

// Paths of the one computer system (and its manager) that a BMC manages. The system's
// identifier is discovered once, when the driver is built.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bmc/redfish_client.h"

namespace vardel::bmc {

class PathGenerator {
 public:
  virtual ~PathGenerator() = default;
  virtual std::string Chassis(std::string_view sub_path) const = 0;
  virtual std::string GetSelfID() const = 0;
  virtual std::string Managers(std::string_view sub_path) const = 0;
  virtual std::string Systems(std::string_view sub_path) const = 0;
};

class GeneralPathGenerator : public PathGenerator {
 public:
  explicit GeneralPathGenerator(std::string self_id) : SelfID(std::move(self_id)) {}

  std::string Chassis(std::string_view sub_path) const override;
  std::string GetSelfID() const override { return SelfID; }
  std::string Managers(std::string_view sub_path) const override;
  std::string Systems(std::string_view sub_path) const override;

  // "/Kind/ID" or "/Kind/ID/sub".
  std::string Generate(std::string_view kind, std::string_view sub_path) const;

  std::string SelfID;
};

// "Self" for "nettrix" (any case) without asking; otherwise the identifier the Systems
// collection names, or "1" (logged) when it cannot be found.
std::unique_ptr<PathGenerator> NewPathGenerator(RedfishClient& client,
                                                const std::string& manufacturer);

// The same without waiting: `done` gets the generator on the event loop's thread (or at once
// for "nettrix").
void NewPathGeneratorAsync(RedfishClient& client, const std::string& manufacturer,
                           std::function<void(std::unique_ptr<PathGenerator>)> done);

Result<std::string> collectSelfID(RedfishClient& client);
// The identifier from the answer to GET /redfish/v1/Systems (or its transport error).
Result<std::string> SelfIDFromAnswer(const Result<net::HttpResponse>& answer);
// The identifier named by a decoded Systems collection, or "Not found self ID".
Result<std::string> SelfIDFromSystems(const Json& collection);

}  // namespace vardel::bmc
