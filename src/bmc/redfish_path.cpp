#include "bmc/redfish_path.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/format.h"
#include "logs/logs.h"

namespace vardel::bmc {

// The path starts at the kind, without the "/redfish/v1" that the discovery request spells out.
// With SelfID "1" and kind "Systems", both "Memory" and "/Memory" give "/Systems/1/Memory"; an
// empty sub-path gives "/Systems/1" with no trailing slash.
std::string GeneralPathGenerator::Generate(std::string_view kind, std::string_view sub_path) const {
  if (sub_path.empty()) return Sprintf("/%s/%s", kind, SelfID);
  std::string sub(sub_path);
  if (sub.front() != '/') sub.insert(sub.begin(), '/');
  return Sprintf("/%s/%s%s", kind, SelfID, sub);
}

std::string GeneralPathGenerator::Chassis(std::string_view sub_path) const {
  return Generate("Chassis", sub_path);
}

std::string GeneralPathGenerator::Managers(std::string_view sub_path) const {
  return Generate("Managers", sub_path);
}

std::string GeneralPathGenerator::Systems(std::string_view sub_path) const {
  return Generate("Systems", sub_path);
}

Result<std::string> collectSelfID(RedfishClient& client) {
  return SelfIDFromAnswer(client.GetRawPath("/redfish/v1/Systems"));
}

Result<std::string> SelfIDFromAnswer(const Result<net::HttpResponse>& answer) {
  if (answer.err) return {"", answer.err};
  auto [collection, decode_err] = DecodeResponse(answer.value);
  if (decode_err) return {"", decode_err};
  return SelfIDFromSystems(collection);
}

// The first fitting member in array order wins. "/redfish/v1/Systems/Node1" yields "Node1", while
// "/redfish/v1/Systems/Node1/Bios" is passed over because a slash remains after the prefix.
Result<std::string> SelfIDFromSystems(const Json& collection) {
  if (!collection.is_object()) return {"", Error("Not found self ID")};
  constexpr std::string_view kPrefix = "/redfish/v1/Systems/";
  auto members = collection.find("Members");
  if (members != collection.end() && members->is_array()) {
    for (const auto& member : *members) {
      if (!member.is_object()) continue;
      std::string link = MapGetGeneric(member, "@odata.id");
      if (link.empty() || !link.starts_with(kPrefix)) continue;
      std::string rest = link.substr(kPrefix.size());
      // An empty remainder would name the collection itself, not a system.
      if (!rest.empty() && rest.find('/') == std::string::npos) return {rest, {}};
    }
  }
  return {"", Error("Not found self ID")};
}

namespace {

bool IsNettrix(const std::string& manufacturer) { return EqualFold(manufacturer, "nettrix"); }

std::unique_ptr<PathGenerator> GeneratorFor(const std::string& address,
                                            const Result<std::string>& found) {
  if (found.err) {
    logs::Errorf("Collect self ID for %s got error: %v", address, found.err);
    return std::make_unique<GeneralPathGenerator>("1");
  }
  return std::make_unique<GeneralPathGenerator>(found.value);
}

}  // namespace

std::unique_ptr<PathGenerator> NewPathGenerator(RedfishClient& client,
                                                const std::string& manufacturer) {
  if (IsNettrix(manufacturer)) return std::make_unique<GeneralPathGenerator>("Self");
  return GeneratorFor(client.Address, collectSelfID(client));
}

void NewPathGeneratorAsync(RedfishClient& client, const std::string& manufacturer,
                           std::function<void(std::unique_ptr<PathGenerator>)> done) {
  if (IsNettrix(manufacturer)) {
    done(std::make_unique<GeneralPathGenerator>("Self"));
    return;
  }
  client.GetRawPathAsync("/redfish/v1/Systems", [address = client.Address, done = std::move(done)](
                                                    const Result<net::HttpResponse>& answer) {
    done(GeneratorFor(address, SelfIDFromAnswer(answer)));
  });
}

}  // namespace vardel::bmc
